#include "shell/buttons.hpp"

#include <utility>

namespace tavo::buttons {

void place(fw::App app, std::string window_label) {
#if defined(__APPLE__)
  // AppKit work belongs to the main thread, and placements run there in the
  // order in which they were asked for.
  app.post([app, label = std::move(window_label)] { mac::place_now(app, label); });
#else
  // GTK draws its window controls as part of the window's own content, so
  // there are no platform buttons to move.
  (void)app;
  (void)window_label;
#endif
}

}  // namespace tavo::buttons
