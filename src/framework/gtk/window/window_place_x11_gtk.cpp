// A window's place on an X11 desktop, which GTK 4 neither reports nor sets:
// read from the X server, and set on the window before it is mapped, so that
// the window manager shows it there from its first frame. Elsewhere (on
// Wayland the compositor alone places windows, and a client cannot learn
// where) every call here does nothing.
//
// Xlib's macros (None, Status, True...) stay in this file.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

#include <memory>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

struct X11Window {
  Display* display = nullptr;
  Window id = 0;
  int scale = 1;
};

std::optional<X11Window> x11_window(const WindowEntry& entry) {
  if (!entry.window) return std::nullopt;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(entry.window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  X11Window w;
  w.display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  w.id = gdk_x11_surface_get_xid(surface);
  w.scale = std::max(1, gdk_surface_get_scale_factor(surface));
  if (!w.display || !w.id) return std::nullopt;
  return w;
}

// The window manager's frame around the window, as it announces it: left and
// top. A request to place a window places its frame's outer corner (the
// default north-west gravity), so the corner that is kept is the frame's too;
// kept as the window's own, it would creep by the frame at every launch.
std::pair<long, long> frame_offset(const X11Window& w) {
  Atom extents = XInternAtom(w.display, "_NET_FRAME_EXTENTS", True);
  if (extents == None) return {0, 0};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(w.display, w.id, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success)
    return {0, 0};
  std::unique_ptr<unsigned char, decltype(&XFree)> owned(data, &XFree);
  if (type != XA_CARDINAL || format != 32 || count < 4 || !data) return {0, 0};
  // Format 32 properties come as longs, whatever the size of a long.
  const auto* values = reinterpret_cast<const long*>(data);
  return {values[0], values[2]};
}

struct MoveWatch {
  AppCore* core;
  std::string label;
};

// The window manager tells a window of every move with a ConfigureNotify in
// the desktop's coordinates; the save that follows reads the place anew.
gboolean on_xevent(GdkX11Display*, gpointer xevent, gpointer data) noexcept {
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != ConfigureNotify) return FALSE;
  auto* watch = static_cast<MoveWatch*>(data);
  WindowEntry* entry = watch->core->find_window(watch->label);
  if (!entry) return FALSE;
  auto w = x11_window(*entry);
  if (w && ev->xconfigure.window == w->id) window_state_schedule_save(*watch->core, *entry);
  return FALSE;
}

}  // namespace

std::optional<std::pair<int, int>> window_position(const WindowEntry& entry) {
  auto w = x11_window(entry);
  if (!w) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(w->display, w->id, DefaultRootWindow(w->display), 0, 0, &x, &y,
                             &child))
    return std::nullopt;
  const auto [left, top] = frame_offset(*w);
  return std::pair{static_cast<int>((x - left) / w->scale), static_cast<int>((y - top) / w->scale)};
}

std::vector<MonitorArea> monitor_areas() {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GListModel* monitors = gdk_display_get_monitors(display);
  for (guint i = 0, n = g_list_model_get_n_items(monitors); i < n; ++i) {
    auto monitor = GObjectPtr<GdkMonitor>::adopt(GDK_MONITOR(g_list_model_get_item(monitors, i)));
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor.get(), &r);
    areas.push_back(MonitorArea{r.x, r.y, r.width, r.height});
  }
  return areas;
}

void place_window(WindowEntry& entry, std::pair<int, int> position) {
  if (!entry.window || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  gtk_widget_realize(GTK_WIDGET(entry.window));
  auto w = x11_window(entry);
  if (!w) return;
  const int x = position.first * w->scale, y = position.second * w->scale;
  XMoveWindow(w->display, w->id, x, y);
  // A window manager places a new window where it sees fit unless the window
  // says that its place was chosen by the user; GTK's own hints say nothing
  // of a place, so the flag is added to them.
  std::unique_ptr<XSizeHints, decltype(&XFree)> hints(XAllocSizeHints(), &XFree);
  if (!hints) return;
  long supplied = 0;
  if (!XGetWMNormalHints(w->display, w->id, hints.get(), &supplied)) hints->flags = 0;
  hints->flags |= USPosition | PPosition;
  hints->x = x;
  hints->y = y;
  XSetWMNormalHints(w->display, w->id, hints.get());
}

void watch_window_moves(AppCore& core, WindowEntry& entry) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  entry.signals.push_back(connect(GDK_X11_DISPLAY(display), "xevent", on_xevent,
                                  std::make_unique<MoveWatch>(MoveWatch{&core, entry.label})));
}

}  // namespace tavo::fw
