// When to give the heap's free pages back to the system, decided apart from
// the toolkit so that the rule can be checked on its own. The GTK front end
// (app/heap_gtk.cpp) asks after each pause in drawing and does what it says.

#pragma once

#include <cstdint>
#include <optional>

namespace tavo::fw {

// All times are monotonic microseconds; sizes are bytes of the process's
// resident private memory, which is what a trim lowers and what reused
// trimmed pages raise again.
struct HeapTrimPolicy {
  // Drawing has to have paused this long, so that the buffers of a run of
  // frames are not given back only to be taken again by the next frame.
  std::int64_t quiet_us = 250'000;
  // A trim walks every free block of every arena on the main thread (tens of
  // milliseconds on a large heap), and the pages it gives back cost the next
  // frame a fault each, so trims are spaced out: at least this far apart...
  std::int64_t spacing_us = 3'000'000;
  // ...and this far once the heap has grown back after a trim (a page that
  // repaints every few seconds takes back at its next frames what a trim
  // gave, so another walk soon after only costs faults).
  std::int64_t longest_spacing_us = 60'000'000;
  // Less growth than this since the last trim is not worth a walk.
  std::int64_t growth_bytes = 1 << 20;
};

// What the heap was like when it was last trimmed, and how long until the
// next trim may come.
struct LastTrim {
  std::int64_t at_us = 0;
  std::int64_t resident_after = 0;
  std::int64_t spacing_us = 0;
};

struct TrimAdvice {
  enum class Kind { trim, wait, skip };
  Kind kind = Kind::skip;
  // For `wait`: how long until it is worth asking again.
  std::int64_t wait_us = 0;
};

// The advice at `now_us` for a heap of `resident` bytes, given the last
// frame's time and the last trim (none before the first).
TrimAdvice advise_trim(const HeapTrimPolicy& policy, std::int64_t now_us,
                       std::int64_t last_paint_us, std::int64_t resident,
                       const std::optional<LastTrim>& last);

// The record of a trim made at `now_us` that left `resident` bytes: its
// spacing is the longest when it came within twice the longest spacing of
// the last one, and starts again from the shortest after a calm spell
// longer than that.
LastTrim after_trim(const HeapTrimPolicy& policy, std::int64_t now_us, std::int64_t resident,
                    const std::optional<LastTrim>& last);

// The process's resident memory that no other process shares (what the heap
// holds among it), in bytes; 0 where the system does not say.
std::int64_t private_resident_bytes();

}  // namespace tavo::fw
