#include "shell/notice_batch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/notices.hpp"

namespace tavo {

void PrintTo(const NoticeBatch::Outcome& o, std::ostream* os) {
  *os << "{" << (o.shown ? o.shown->title + "/" + o.shown->body : "<none>") << ", "
      << o.reopen.value_or("<none>") << "}";
}

namespace {

std::string line(const std::string& title, const std::string& agent = "") {
  std::string text = R"({"title":")" + title + R"(","body":"b")";
  if (!agent.empty()) text += R"(,"open":{"root":"/r","agent":")" + agent + "\"}";
  return text + "}";
}

std::string desk(const std::string& agent) { return reopen_argument(agent, "/r"); }

// `count` lines "t0".."t<count-1>"; `with_desk` says which carry a desk
// (agent "a<i>").
std::vector<std::string> run_of(std::size_t count, bool (*with_desk)(std::size_t)) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i)
    lines.push_back(line("t" + std::to_string(i), with_desk(i) ? "a" + std::to_string(i) : ""));
  return lines;
}

struct BatchCase {
  std::string name;
  std::vector<std::string> lines;
  std::optional<std::string> shown;  // the title shown
  std::optional<std::string> reopen;
};

class NoticeBatchOutcome : public ::testing::TestWithParam<BatchCase> {};

TEST_P(NoticeBatchOutcome, IsWhatHandlingEveryLineInTurnLeaves) {
  NoticeBatch batch;
  for (const auto& l : GetParam().lines) batch.add(l);
  NoticeBatch::Outcome expected;
  if (GetParam().shown) expected.shown = NotifyRequest{*GetParam().shown, "b", std::nullopt};
  expected.reopen = GetParam().reopen;
  EXPECT_EQ(batch.take(), expected);
  // Taking empties the batch.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take(), NoticeBatch::Outcome{});
}

// The reader hands over the lines of each read together, reading a run too
// long to keep before it takes the lock; however the lines are cut into
// runs, they come to what they come to line by line.
TEST_P(NoticeBatchOutcome, IsTheSameHandedOverInRunsOfAnyLength) {
  NoticeBatch::Outcome expected;
  if (GetParam().shown) expected.shown = NotifyRequest{*GetParam().shown, "b", std::nullopt};
  expected.reopen = GetParam().reopen;
  // Short runs that the batch keeps, long ones read at once, and both in
  // turn, so that held lines have to supply what a long run leaves open.
  const std::vector<std::vector<std::size_t>> cuts = {
      {2}, {7}, {NoticeBatch::kFoldLines + 1}, {3, NoticeBatch::kFoldLines + 1}};
  for (const auto& lengths : cuts) {
    NoticeBatch batch;
    const std::vector<std::string>& lines = GetParam().lines;
    for (std::size_t at = 0, cut = 0, length = 0; at < lines.size(); at += length) {
      length = lengths[cut++ % lengths.size()];
      std::vector<std::string_view> run(
          lines.begin() + static_cast<std::ptrdiff_t>(at),
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + length, lines.size())));
      if (NoticeBatch::fits(run)) {
        batch.add(run);
      } else {
        batch.add(NoticeBatch::read(run));
      }
      EXPECT_LT(batch.held(), NoticeBatch::kFoldBytes);
    }
    EXPECT_EQ(batch.take(), expected) << "runs of " << lengths.front() << " lines first";
  }
}

// More lines than one fold holds, so that what the older folds found has to
// survive the newer ones.
constexpr std::size_t kMany = 3 * NoticeBatch::kFoldLines + 5;

INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeBatchOutcome,
    ::testing::Values(
        BatchCase{"Empty", {}, std::nullopt, std::nullopt},
        BatchCase{"NewestWins", {line("A", "a"), line("B", "b")}, "B", desk("b")},
        BatchCase{"UnreadableNewestLeavesTheOneBefore",
                  {line("A", "a"), "{\"title\":\"B\",\"body\":5}", "not json", ""},
                  "A",
                  desk("a")},
        BatchCase{"DeskOfAnOlderLineWhenTheNewestHasNone",
                  {line("A", "a"), line("B"), R"({"title":"C","body":"b","open":{"root":"/r"}})"},
                  "C",
                  desk("a")},
        BatchCase{"NothingReadable", {"x", "{}", "[]"}, std::nullopt, std::nullopt},
        BatchCase{"DeskFromTheFirstFoldOfMany", run_of(kMany, [](std::size_t i) { return i == 0; }),
                  "t" + std::to_string(kMany - 1), desk("a0")},
        BatchCase{"NewestOfManyWithDesks", run_of(kMany, [](std::size_t) { return true; }),
                  "t" + std::to_string(kMany - 1), desk("a" + std::to_string(kMany - 1))},
        BatchCase{"ReadableLineOnlyInAnOlderFold",
                  [] {
                    std::vector<std::string> lines{line("only", "o")};
                    lines.insert(lines.end(), kMany, "junk");
                    return lines;
                  }(),
                  "only", desk("o")}),
    [](const auto& test) { return test.param.name; });

TEST(NoticeBatch, HoldsNoMoreThanAFoldWhateverTheBurst) {
  NoticeBatch batch;
  const std::string text = line("a notification of a run", "agent");
  std::size_t most = 0;
  for (int i = 0; i < 100'000; ++i) {
    batch.add(text);
    most = std::max(most, batch.held());
  }
  EXPECT_LT(most, NoticeBatch::kFoldLines * text.size());
  EXPECT_EQ(batch.take().reopen, desk("agent"));
}

}  // namespace
}  // namespace tavo
