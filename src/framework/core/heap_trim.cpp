// When to give the heap's free pages back to the system (heap_trim.hpp).

#include "framework/core/heap_trim.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tavo::fw {

TrimAdvice advise_trim(const HeapTrimPolicy& policy, std::int64_t now_us,
                       std::int64_t last_paint_us, std::int64_t resident,
                       const std::optional<LastTrim>& last) {
  using Kind = TrimAdvice::Kind;
  const std::int64_t quiet = now_us - last_paint_us;
  if (quiet < policy.quiet_us) return {Kind::wait, policy.quiet_us - quiet};
  if (!last) return {Kind::trim, 0};
  // A heap no larger than the last trim left it has nothing new to give
  // back; the next frame asks again.
  if (resident - last->resident_after < policy.growth_bytes) return {Kind::skip, 0};
  const std::int64_t since = now_us - last->at_us;
  if (since < last->spacing_us) return {Kind::wait, last->spacing_us - since};
  return {Kind::trim, 0};
}

LastTrim after_trim(const HeapTrimPolicy& policy, std::int64_t now_us, std::int64_t resident,
                    const std::optional<LastTrim>& last) {
  std::int64_t spacing = policy.spacing_us;
  // Any trim within two of the longest spacings of the last one means the
  // heap grew back in between, however slowly: a page that repaints every
  // few seconds may take a dozen frames to grow by the trim's threshold, and
  // would otherwise be trimmed again and again at the shortest spacing.
  if (last && now_us - last->at_us <= 2 * policy.longest_spacing_us)
    spacing = std::max(policy.spacing_us, policy.longest_spacing_us);
  return LastTrim{now_us, resident, spacing};
}

std::int64_t private_resident_bytes() {
  // The second and third numbers are the resident pages and those of them
  // that are backed by files or shared memory; the rest are the heap's and
  // the stacks'.
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  std::int64_t shared = 0;
  if (!(statm >> size >> resident >> shared) || resident < shared) return 0;
  return (resident - shared) * sysconf(_SC_PAGESIZE);
}

}  // namespace tavo::fw
