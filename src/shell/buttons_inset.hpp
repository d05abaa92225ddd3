#pragma once
// The arithmetic of the window-button inset, over plain frames, so that it is
// written once and tested on every platform. The macOS adapter
// (buttons_mac.mm) reads the frames from AppKit, passes them through `inset`
// and writes the result back.
//
// Frames are in AppKit's coordinates: points, origin at the bottom left, y
// growing upwards. The container's and the buttons' frames are each in their
// superview's coordinates, as AppKit keeps them.

#include <array>

namespace tavo::buttons::mac {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// What a placement reads and writes.
struct TitleBar {
  Frame window;                  // the window's own frame; only its height is used
  Frame container;               // the view that holds the buttons
  std::array<Frame, 3> buttons;  // close, minimise, zoom
  friend bool operator==(const TitleBar&, const TitleBar&) = default;
};

// Where the close button goes: the same inset that the main window is made
// with.
inline constexpr Point kInsetOrigin{20, 27.5};

// The title bar after the buttons are inset to `origin`. The container
// becomes origin.y plus the close button's height tall and stays flush with
// the window's top edge; its x and width stay. Button i goes to
// x = origin.x + i * spacing, where the spacing is the minimise button's x
// minus the close button's x before anything moves, and keeps its own y and
// size. Placing the result again gives the same frames.
TitleBar inset(const TitleBar& before, Point origin);

}  // namespace tavo::buttons::mac
