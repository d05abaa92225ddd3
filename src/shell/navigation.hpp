#pragma once
// The main window's navigation policy. The main window shows only the
// application's embedded pages and the office; web and mail links go to the
// system's programs, and everything else is dropped.
//
// `navigation_decision` is the whole decision as a pure function, so that it
// can be tested without a window. The window's navigation handler
// (`may_navigate`) wraps it: it copies the stored office URL out of
// `OfficeUrl` under that record's lock, calls this function after
// unlocking, starts the desktop's opener with the URL's text for
// open_outside, and lets the navigation go on only for allow.

#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace tavo {

enum class Navigation { allow, cancel, open_outside };

// The decision for a navigation of the main window to `requested`.
// `asset_scheme` and `asset_host` name the origin from which the framework
// serves the embedded pages; `office` is the office URL the engine announced,
// if it has and is still running. `ended_office` is the URL of an office whose
// engine has ended: its origin is nobody's now, so a navigation there is
// dropped, neither kept in the window nor handed to the system's opener
// (which would fetch from whatever took the port).
Navigation navigation_decision(const url::Url& requested, std::string_view asset_scheme,
                               std::string_view asset_host, const std::optional<url::Url>& office,
                               const std::optional<url::Url>& ended_office = std::nullopt) noexcept;

}  // namespace tavo
