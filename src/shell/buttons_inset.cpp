#include "shell/buttons_inset.hpp"

namespace tavo::buttons::mac {

TitleBar inset(const TitleBar& before, Point origin) {
  TitleBar after = before;
  const double tall = origin.y + before.buttons[0].height;
  after.container.height = tall;
  after.container.y = before.window.height - tall;
  // Measured before any button moves, so the platform's own distance between
  // the buttons survives, and a second placement measures the same distance.
  const double spacing = before.buttons[1].x - before.buttons[0].x;
  for (std::size_t i = 0; i < after.buttons.size(); ++i)
    after.buttons[i].x = origin.x + static_cast<double>(i) * spacing;
  return after;
}

}  // namespace tavo::buttons::mac
