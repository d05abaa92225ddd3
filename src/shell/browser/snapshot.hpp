#pragma once
// Pictures of a project's active tab: a JPEG of the view's visible area at
// quality 75, as standard base64 text without line breaks. The command never
// waits more than 2 seconds for a picture; one that comes later is dropped.

#include <chrono>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace tavo::browser {

inline constexpr auto kPictureWait = std::chrono::seconds(2);
inline constexpr const char* kTooLong = "The picture took too long.";

// A task: never call it on the main thread. Fails with "The browser is not
// open.", "The picture took too long." or the framework's text.
fw::Result<std::string> browser_snapshot(fw::App app, std::string_view project);

}  // namespace tavo::browser
