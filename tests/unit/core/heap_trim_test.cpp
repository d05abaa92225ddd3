// When the heap is trimmed: after a pause in drawing, spaced out, and only
// once it has grown since the last trim.

#include "framework/core/heap_trim.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using tavo::fw::advise_trim;
using tavo::fw::HeapTrimPolicy;
using tavo::fw::LastTrim;
using Kind = tavo::fw::TrimAdvice::Kind;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kSecond = 1'000'000;

struct Case {
  const char* name;
  std::int64_t now;
  std::int64_t last_paint;
  std::int64_t resident;
  std::optional<LastTrim> last;
  Kind kind;
  std::int64_t wait_us;
};

class TrimAdvice : public testing::TestWithParam<Case> {};

TEST_P(TrimAdvice, FollowsThePauseTheSpacingAndTheGrowth) {
  const Case& c = GetParam();
  const auto advice = advise_trim(HeapTrimPolicy{}, c.now, c.last_paint, c.resident, c.last);
  EXPECT_EQ(advice.kind, c.kind);
  EXPECT_EQ(advice.wait_us, c.wait_us);
}

// The default policy: a quarter-second pause, five seconds between trims,
// 1 MiB of growth.
INSTANTIATE_TEST_SUITE_P(
    DefaultPolicy, TrimAdvice,
    testing::Values(
        Case{"FirstPauseTrims", 100 * kSecond, 100 * kSecond - 300'000, 50 * kMiB, std::nullopt,
             Kind::trim, 0},
        Case{"FrameDuringThePauseWaitsForItsRest", 100 * kSecond, 100 * kSecond - 100'000,
             50 * kMiB, std::nullopt, Kind::wait, 150'000},
        Case{"PauseExactlyLongEnoughCounts", 100 * kSecond, 100 * kSecond - 250'000, 50 * kMiB,
             std::nullopt, Kind::trim, 0},
        Case{"GrownHeapWaitsOutTheSpacing", 100 * kSecond, 99 * kSecond,
             60 * kMiB, LastTrim{98 * kSecond, 50 * kMiB}, Kind::wait, 3 * kSecond},
        Case{"GrownHeapTrimsOnceSpaced", 100 * kSecond, 99 * kSecond, 60 * kMiB,
             LastTrim{95 * kSecond, 50 * kMiB}, Kind::trim, 0},
        Case{"UngrownHeapIsLeftAloneHoweverLongAgo", 1000 * kSecond, 999 * kSecond, 50 * kMiB,
             LastTrim{10 * kSecond, 50 * kMiB}, Kind::skip, 0},
        Case{"GrowthBelowTheThresholdIsLeftAlone", 100 * kSecond, 99 * kSecond,
             50 * kMiB + kMiB - 1, LastTrim{10 * kSecond, 50 * kMiB}, Kind::skip, 0},
        Case{"ShrunkHeapIsLeftAlone", 100 * kSecond, 99 * kSecond, 40 * kMiB,
             LastTrim{10 * kSecond, 50 * kMiB}, Kind::skip, 0},
        Case{"UngrownHeapStillWaitsForThePause", 100 * kSecond, 100 * kSecond - 50'000, 50 * kMiB,
             LastTrim{10 * kSecond, 50 * kMiB}, Kind::wait, 200'000}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(PrivateResident, ReadsTheProcesssOwnMemory) {
  const std::int64_t before = tavo::fw::private_resident_bytes();
  ASSERT_GT(before, 0);
  // Touching 64 MiB of fresh memory raises it by about as much.
  std::vector<char> block(64 * kMiB);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  EXPECT_GE(tavo::fw::private_resident_bytes() - before, 60 * kMiB);
}

}  // namespace
