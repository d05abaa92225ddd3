// When the heap is trimmed: after a pause in drawing, spaced out further
// while it keeps growing back, and only once it has grown since the last trim.

#include "framework/core/heap_trim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using tavo::fw::advise_trim;
using tavo::fw::after_trim;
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

// The default policy: a quarter-second pause, 1 MiB of growth; the spacing
// is the last trim's.
INSTANTIATE_TEST_SUITE_P(
    DefaultPolicy, TrimAdvice,
    testing::Values(Case{"FirstPauseTrims", 100 * kSecond, 100 * kSecond - 300'000, 50 * kMiB,
                         std::nullopt, Kind::trim, 0},
                    Case{"FrameDuringThePauseWaitsForItsRest", 100 * kSecond,
                         100 * kSecond - 100'000, 50 * kMiB, std::nullopt, Kind::wait, 150'000},
                    Case{"PauseExactlyLongEnoughCounts", 100 * kSecond, 100 * kSecond - 250'000,
                         50 * kMiB, std::nullopt, Kind::trim, 0},
                    Case{"GrownHeapWaitsOutTheSpacing", 100 * kSecond, 99 * kSecond, 60 * kMiB,
                         LastTrim{98 * kSecond, 50 * kMiB, 5 * kSecond}, Kind::wait, 3 * kSecond},
                    Case{"GrownHeapTrimsOnceSpaced", 100 * kSecond, 99 * kSecond, 60 * kMiB,
                         LastTrim{95 * kSecond, 50 * kMiB, 5 * kSecond}, Kind::trim, 0},
                    Case{"UngrownHeapIsLeftAloneHoweverLongAgo", 1000 * kSecond, 999 * kSecond,
                         50 * kMiB, LastTrim{10 * kSecond, 50 * kMiB, 3 * kSecond}, Kind::skip, 0},
                    Case{"GrowthBelowTheThresholdIsLeftAlone", 100 * kSecond, 99 * kSecond,
                         50 * kMiB + kMiB - 1, LastTrim{10 * kSecond, 50 * kMiB, 3 * kSecond},
                         Kind::skip, 0},
                    Case{"ShrunkHeapIsLeftAlone", 100 * kSecond, 99 * kSecond, 40 * kMiB,
                         LastTrim{10 * kSecond, 50 * kMiB, 3 * kSecond}, Kind::skip, 0},
                    Case{"UngrownHeapStillWaitsForThePause", 100 * kSecond, 100 * kSecond - 50'000,
                         50 * kMiB, LastTrim{10 * kSecond, 50 * kMiB, 3 * kSecond}, Kind::wait,
                         200'000}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(TrimSpacing, GoesToTheLongestWhileTrimsComeAsSoonAsAllowedAndStartsAgainAfterACalm) {
  const HeapTrimPolicy policy;
  // A page that repaints every two seconds takes back at once what a trim
  // gave: after the second trim they come once a minute.
  std::optional<LastTrim> last;
  std::vector<std::int64_t> spacings;
  std::int64_t now = 10 * kSecond;
  for (int i = 0; i < 7; ++i) {
    last = after_trim(policy, now, 50 * kMiB, last);
    spacings.push_back(last->spacing_us / kSecond);
    now += last->spacing_us + 2 * kSecond;
  }
  EXPECT_EQ(spacings, (std::vector<std::int64_t>{3, 60, 60, 60, 60, 60, 60}));
  // Drawing that stopped for longer than twice the spacing ended the run.
  const LastTrim calm = after_trim(policy, last->at_us + 121 * kSecond, 40 * kMiB, last);
  EXPECT_EQ(calm.spacing_us, 3 * kSecond);
  EXPECT_EQ(calm.resident_after, 40 * kMiB);
  EXPECT_EQ(after_trim(policy, last->at_us + 120 * kSecond, 40 * kMiB, last).spacing_us,
            60 * kSecond);
  // A page that grows the heap slowly comes back to a trim long after the
  // shortest spacing has passed; it still counts as growing back.
  const LastTrim first = after_trim(policy, 10 * kSecond, 50 * kMiB, std::nullopt);
  EXPECT_EQ(after_trim(policy, 25 * kSecond, 50 * kMiB, first).spacing_us, 60 * kSecond);
}

TEST(PrivateResident, ReadsTheProcesssOwnMemory) {
  const std::int64_t before = tavo::fw::private_resident_bytes();
  ASSERT_GT(before, 0);
  // Touching 64 MiB of fresh memory raises it by about as much.
  std::vector<char> block(64 * kMiB);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  EXPECT_GE(tavo::fw::private_resident_bytes() - before, 60 * kMiB);
}

}  // namespace
