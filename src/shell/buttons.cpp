#include "shell/buttons.hpp"

#include <utility>

namespace tavo::buttons {

void place(fw::App app, std::string window_label) {
#if defined(__APPLE__)
  // AppKit work belongs to the main thread, and placements run there in the
  // order in which they were asked for.
  app.post([weak = app.weak(), label = std::move(window_label)] {
    if (auto live = weak.lock()) mac::place_now(*live, label);
  });
#else
  // GTK draws its window controls as part of the window's own content, so
  // there are no platform buttons to move.
  (void)app;
  (void)window_label;
#endif
}

}  // namespace tavo::buttons
