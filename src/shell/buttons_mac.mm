// The AppKit side of the window-button inset: reads the frames of the
// standard buttons and their container, passes them through the portable
// arithmetic of buttons_inset.cpp and writes the result back. Built only on
// macOS.

#import <AppKit/AppKit.h>

#include "shell/buttons.hpp"
#include "shell/buttons_inset.hpp"

namespace tavo::buttons::mac {

namespace {

Frame from(NSRect r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }

NSRect to(const Frame& f) { return NSMakeRect(f.x, f.y, f.width, f.height); }

void inset_window(NSWindow* window, Point origin) {
  NSButton* close = [window standardWindowButton:NSWindowCloseButton];
  NSButton* minimize = [window standardWindowButton:NSWindowMiniaturizeButton];
  NSButton* zoom = [window standardWindowButton:NSWindowZoomButton];
  if (!close || !minimize || !zoom) return;
  NSView* container = close.superview.superview;
  if (!container) return;

  TitleBar before{from(window.frame),
                  from(container.frame),
                  {from(close.frame), from(minimize.frame), from(zoom.frame)}};
  TitleBar after = inset(before, origin);
  container.frame = to(after.container);
  NSButton* buttons[] = {close, minimize, zoom};
  for (std::size_t i = 0; i < 3; ++i)
    [buttons[i] setFrameOrigin:NSMakePoint(after.buttons[i].x, after.buttons[i].y)];
}

}  // namespace

void place_now(fw::App app, const std::string& window_label) {
  auto view = app.native_view(window_label);
  if (!view || !*view) return;
  NSView* content = (__bridge NSView*)*view;
  if (![content isKindOfClass:[NSView class]] || !content.window) return;
  inset_window(content.window, kInsetOrigin);
}

}  // namespace tavo::buttons::mac
