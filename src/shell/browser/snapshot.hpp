#pragma once
// Pictures of a project's active tab: a JPEG of the view's visible area at
// quality 75, as standard base64 text without line breaks. The command never
// waits more than 2 seconds for a picture; one that comes later is dropped.

#include <chrono>
#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo::browser {

inline constexpr auto kPictureWait = std::chrono::seconds(2);
inline constexpr const char* kTooLong = "The picture took too long.";

// Main thread. Answers from the picture's completion with the base64 text,
// or rejects with "The browser is not open.", "The picture took too long." or
// the framework's text. Nothing waits for the picture, so any number of
// requests may be in flight at once.
void browser_snapshot(fw::App app, std::string_view project, fw::Responder respond);

}  // namespace tavo::browser
