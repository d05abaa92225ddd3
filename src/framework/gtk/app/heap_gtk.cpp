// The heap, trimmed once the windows have drawn nothing for a moment.

#include <malloc.h>

#include "framework/core/heap_trim.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

// When the windows stop drawing, the memory their frames took goes back to
// the system. Each frame of a window drawn in software makes and frees a few
// window-sized buffers (megabytes each). glibc serves them from the heap, and
// keeps their freed pages there whenever something small was put above them
// meanwhile: after start-up that was 9 MiB more in most launches. A quarter
// second after the last frame of any window the heap may be trimmed; while
// frames keep coming nothing is done, so drawing and the bridge's large
// answers are served as before. A trim costs the main thread a walk of the
// whole heap, and every page it gives back costs the next frame a fault, so
// trims are spaced out, further while the heap keeps growing back between
// them, and skipped while it has not grown since the last one
// (heap_trim.hpp): a page that repaints every few seconds no longer pays for
// a walk and a heap's worth of faults with each of its frames.
const HeapTrimPolicy kPolicy{};

gboolean trim_when_quiet(gpointer data) noexcept {
  AppCore& core = *static_cast<AppCore*>(data);
  core.trim_timer.ended();
  const gint64 now = g_get_monotonic_time();
  const TrimAdvice advice =
      advise_trim(kPolicy, now, core.last_paint, private_resident_bytes(), core.last_trim);
  switch (advice.kind) {
    case TrimAdvice::Kind::wait: {
      const auto rest_ms = static_cast<guint>(advice.wait_us / 1000 + 1);
      core.trim_timer.set(g_timeout_add(rest_ms, trim_when_quiet, data));
      break;
    }
    case TrimAdvice::Kind::trim:
      malloc_trim(0);
      core.last_trim =
          after_trim(kPolicy, g_get_monotonic_time(), private_resident_bytes(), core.last_trim);
      break;
    case TrimAdvice::Kind::skip:
      break;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// glibc gives a freed block of this size back to the system at once (mmap),
// and shrinks the heap's top by itself past twice that, so every frame would
// take its window-sized buffers as fresh pages again, each one zeroed by the
// kernel on its first touch: with the office repainting now and then that
// was 40 % of the UI process's time per frame. Buffers up to the largest a
// full-screen window needs stay in the heap instead, whose free pages only
// the spaced-out trim gives back.
void keep_frame_buffers() {
  constexpr int kLargestKeptBlock = 32 << 20;  // glibc's own ceiling on 64-bit
  constexpr int kTopKeptByFree = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargestKeptBlock);
  mallopt(M_TRIM_THRESHOLD, kTopKeptByFree);
}

void on_after_paint(GdkFrameClock*, gpointer data) noexcept {
  AppCore& core = *static_cast<EventData*>(data)->core;
  core.last_paint = g_get_monotonic_time();
  if (!core.trim_timer)
    core.trim_timer.set(
        g_timeout_add(static_cast<guint>(kPolicy.quiet_us / 1000), trim_when_quiet, &core));
}

}  // namespace tavo::fw
