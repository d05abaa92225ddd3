// The heap, trimmed once the windows have drawn nothing for a moment.

#include <malloc.h>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

// When the windows stop drawing, the memory their frames took goes back to
// the system. Each frame of a window drawn in software makes and frees a few
// window-sized buffers (megabytes each). glibc serves them from the heap, and
// keeps their freed pages there whenever something small was put above them
// meanwhile: after start-up that was 9 MiB more in most launches. A quarter
// second after the last frame of any window the heap is trimmed once; while
// frames keep coming nothing is done, so drawing and the bridge's large
// answers are served as before.
constexpr gint64 kQuietUs = 250'000;

gboolean trim_when_quiet(gpointer data) noexcept {
  AppCore& core = *static_cast<AppCore*>(data);
  core.trim_timer.ended();
  const gint64 quiet = g_get_monotonic_time() - core.last_paint;
  if (quiet < kQuietUs) {
    // A frame came meanwhile: the rest of the quiet spell is waited for.
    const auto rest_ms = static_cast<guint>((kQuietUs - quiet) / 1000 + 1);
    core.trim_timer.set(g_timeout_add(rest_ms, trim_when_quiet, data));
    return G_SOURCE_REMOVE;
  }
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_after_paint(GdkFrameClock*, gpointer data) noexcept {
  AppCore& core = *static_cast<EventData*>(data)->core;
  core.last_paint = g_get_monotonic_time();
  if (!core.trim_timer)
    core.trim_timer.set(g_timeout_add(static_cast<guint>(kQuietUs / 1000), trim_when_quiet, &core));
}

}  // namespace tavo::fw
