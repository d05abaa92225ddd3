// The shared memory through which a window's frames reach the X server,
// kept from one frame to the next.
//
// GTK's cairo renderer draws each frame of a window into a new window-sized
// surface, and cairo's Xlib backend backs that surface with a segment of
// memory shared with the X server. cairo keeps a segment only while one of
// its blocks is in use, and nothing else uses the frame's: so every frame
// made a segment (64 MiB of address space for a window of 1360 × 860),
// attached it to the server, faulted in and zeroed its pages one by one,
// and detached and dropped it again once the frame was on screen. That was
// about a third of the UI process's time per frame. Holding one small block
// of a segment that fits a whole frame keeps the segment: each frame then
// takes its buffer from pages that are mapped already. The cost is the
// frame's pages, which stay resident as shared memory.
//
// Xlib's macros (None, Status, True...) stay in this file.

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/x11/gdkx.h>
#include <gsk/gsk.h>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The smallest block that cairo serves from shared memory rather than the
// heap is far below this; the block only has to exist.
constexpr int kHeldSide = 16;

}  // namespace

void keep_frame_memory(WindowEntry& entry) {
  if (!entry.window) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(entry.window));
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(entry.window));
  if (!surface || !GDK_IS_X11_SURFACE(surface) || !renderer || !GSK_IS_CAIRO_RENDERER(renderer))
    return;
  const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
  const int width = gdk_surface_get_width(surface) * scale;
  const int height = gdk_surface_get_height(surface) * scale;
  const auto bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // A smaller window draws its frames in the segment made for a larger one.
  if (width <= 0 || height <= 0 || bytes <= entry.frame_memory_bytes) return;

  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const Window xid = gdk_x11_surface_get_xid(surface);
  if (!display || !xid) return;
  // cairo shares its segments among all the surfaces of one X connection,
  // GDK's among them, so a surface of our own on the window reaches them.
  Surface target(cairo_xlib_surface_create(
                     display, xid, DefaultVisual(display, DefaultScreen(display)), width, height),
                 cairo_surface_destroy);
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return;
  // A frame-sized image makes a segment sized for frames (cairo picks the
  // newest segment that has room first), the small block is taken from that
  // segment, and the frame-sized one goes again: the block alone keeps the
  // segment, with room for the window's frames.
  Surface frame(
      cairo_surface_create_similar_image(target.get(), CAIRO_FORMAT_ARGB32, width, height),
      cairo_surface_destroy);
  Surface held(
      cairo_surface_create_similar_image(target.get(), CAIRO_FORMAT_ARGB32, kHeldSide, kHeldSide),
      cairo_surface_destroy);
  if (cairo_surface_status(frame.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(held.get()) != CAIRO_STATUS_SUCCESS)
    return;
  frame.reset();
  // The block held for a smaller size goes now, and its segment with it
  // once no frame uses it.
  entry.frame_memory.reset(held.release());
  entry.frame_memory_bytes = bytes;
}

}  // namespace tavo::fw
