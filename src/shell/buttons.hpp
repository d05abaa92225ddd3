#pragma once
// The window buttons over the office page. On macOS the main window's title
// bar is transparent and the page runs under it, so the three buttons are
// inset to where the office's own title area expects them, and put back there
// after every change that makes AppKit lay them out again (a resize, a focus
// change, a new scale factor or theme, a new browser tab).
//
// Other platforms draw their window controls themselves and have nothing to
// place; there `place` does nothing.

#include <string>

#include "framework/gtk/app/app.hpp"

namespace tavo::buttons {

// Schedules the placement of the buttons of the window `window_label` on the
// main thread and returns at once. Any thread. Never fails visibly: a window
// without such buttons is left as it is.
void place(fw::App app, std::string window_label);

namespace mac {
#if defined(__APPLE__)
// The AppKit part (buttons_mac.mm): finds the window's buttons through the
// framework's native view and insets them. Main thread only.
void place_now(fw::App app, const std::string& window_label);
#endif
}  // namespace mac

}  // namespace tavo::buttons
