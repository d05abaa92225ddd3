#pragma once
// The notification plug-in: native notifications through the desktop's
// notification service. Registered with `Builder::notifications()`.
//
// A click on a notification (its default action) brings the main window back
// from the minimised state and to the front, so the application gains the
// focus as it would had the user switched to it.

#include <string_view>

#include "framework/core/error.hpp"
#include "framework/gtk/app/app.hpp"

namespace tavo::fw {

// Shows a notification with `title` and `body` and reports whether the
// service accepted it. Any thread; it waits for the service's answer (one
// round trip on the session bus), so the main thread is the wrong place for
// it. Fails when the plug-in was not registered, when there is no service, or
// when the service refuses the notification.
Result<void> show_notification(App app, std::string_view title, std::string_view body);

// The same, for a notification of a series (a name the caller chooses). With
// `replace`, it takes the place of the newest notification shown for that
// series, under the same identifier, so the desktop updates that one instead
// of adding another; without one shown yet, or without `replace`, it is added
// and becomes the series' newest.
Result<void> show_notification(App app, std::string_view series, bool replace,
                               std::string_view title, std::string_view body);

}  // namespace tavo::fw
