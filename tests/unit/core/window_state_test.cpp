// The window-state file and semantic versions.

#include "framework/core/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/core/atomic_file.hpp"
#include "framework/core/update/semver.hpp"

using tavo::fw::MonitorArea;
using tavo::fw::parse_window_states;
using tavo::fw::reachable_position;
using tavo::fw::SemVer;
using tavo::fw::serialize_window_states;
using tavo::fw::WindowState;
using tavo::fw::WindowStates;

namespace {

TEST(WindowStateFile, RoundTrips) {
  // The two flags take opposite values in the two entries, so mixing them up on one side alone
  // would break the equality. One entry has a negative x, as on a monitor left of the main one,
  // and the other has no position at all.
  WindowStates s{{"main", WindowState{1200, 800, true, false, std::pair{-1920, 40}}},
                 {"popup-0", WindowState{500, 600, false, true, std::nullopt}}};
  EXPECT_EQ(parse_window_states(serialize_window_states(s)), s);
}

// A file from before positions were kept, or from a desktop that cannot tell
// them, still gives its size; a position counts only when it is whole.
TEST(WindowStateFile, PositionIsOptionalAndOnlyWhole) {
  struct Case {
    const char* text;
    // An empty value means that the entry still loads with its size and just the position is
    // dropped.
    std::optional<std::pair<int, int>> position;
  } cases[] = {
      {R"({"main":{"width":1000,"height":700,"maximized":false,"fullscreen":false}})",
       std::nullopt},
      {R"({"main":{"width":1000,"height":700,"x":-300,"y":25}})", std::pair{-300, 25}},
      {R"({"main":{"width":1000,"height":700,"x":300}})", std::nullopt},
      {R"({"main":{"width":1000,"height":700,"x":"300","y":25}})", std::nullopt},
      {R"({"main":{"width":1000,"height":700,"x":1e12,"y":25}})", std::nullopt},
      {R"({"main":{"width":1000,"height":700,"x":2.5,"y":25}})", std::nullopt},
  };
  // Rows four to six have an x that is a string, a number too large for an int (1e12) and a
  // fraction (2.5). Each costs the whole position, although y is a good 25, and none costs the
  // entry: its width must still read as 1000.
  for (const Case& c : cases) {
    auto s = parse_window_states(c.text);
    // This has to be fatal, because at() below throws when "main" is absent.
    ASSERT_EQ(s.size(), 1u) << c.text;
    EXPECT_EQ(s.at("main").width, 1000) << c.text;
    EXPECT_EQ(s.at("main").position, c.position) << c.text;
  }
  // And a state without a position writes none.
  EXPECT_EQ(serialize_window_states({{"main", WindowState{900, 600, false, false, std::nullopt}}})
                .find("\"x\""),
            std::string::npos);
}

struct Placement {
  // Used as the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::pair<int, int> saved;
  bool kept;
  // Comes last so that rows about position alone can leave it out.
  std::pair<int, int> size{1000, 700};
};

class SavedPlacement : public testing::TestWithParam<Placement> {};

// Two monitors side by side, the second one smaller and lower: 1920 x 1080
// at the origin, 1280 x 720 to its right, 200 pixels down.
TEST_P(SavedPlacement, IsKeptOnlyWhereTheTopStripCanBeReachedAndTheWindowFits) {
  const std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}, {1920, 200, 1280, 720}};
  const auto [width, height] = GetParam().size;
  const WindowState state{width, height, false, false, GetParam().saved};
  const auto placed = reachable_position(state, monitors);
  EXPECT_EQ(placed.has_value(), GetParam().kept);
  if (placed) {
    // A kept position must come back unchanged. Nudging the window into view would fail here.
    EXPECT_EQ(*placed, GetParam().saved);
  }
}

// The second monitor covers x 1920 to 3200 and y 200 to 920. A window 1000 wide at x -880 leaves
// 120 pixels on screen and is kept, while at -950 it leaves 50 and is refused. At y 1060 just 20
// rows of the first monitor remain below the window's top, which is too few. At (2200, 100) the
// window's body overlaps the second monitor, but its top lies 100 pixels above it. A size of 1600
// x 900 fits the first monitor and not the second, so the same size passes on one and fails on the
// other.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedPlacement,
    testing::Values(Placement{"inside_the_first", {100, 50}, true},
                    Placement{"on_the_second", {2200, 300}, true},
                    Placement{"across_both", {1500, 400}, true},
                    Placement{"mostly_off_the_left_edge_with_a_grip_left", {-880, 10}, true},
                    Placement{"off_the_left_edge", {-950, 10}, false},
                    Placement{"top_strip_above_the_desktop", {100, -20}, false},
                    Placement{"beside_the_second_above_its_top", {2200, 100}, false},
                    Placement{"on_a_monitor_that_has_gone", {3400, 100}, false},
                    Placement{"below_every_monitor", {100, 1060}, false},
                    Placement{"large_on_the_large_one", {100, 50}, true, {1600, 900}},
                    Placement{"larger_than_the_monitor_it_is_on", {2200, 300}, false, {1600, 900}},
                    Placement{"taller_than_every_monitor", {100, 50}, false, {1000, 1200}}),
    [](const auto& test) { return std::string(test.param.name); });

// A plain TEST may share the fixture's name because the parameterised tests register under the
// "Cases/" prefix, which makes them a separate suite.
TEST(SavedPlacement, NoPositionOrNoMonitorPlacesNothing) {
  const WindowState unplaced{1000, 700, false, false, std::nullopt};
  EXPECT_EQ(reachable_position(unplaced, {{0, 0, 1920, 1080}}), std::nullopt);
  // This position would be fine on a monitor at the origin, so the empty list alone causes the
  // refusal.
  const WindowState placed{1000, 700, false, false, std::pair{0, 0}};
  EXPECT_EQ(reachable_position(placed, {}), std::nullopt);
}

struct BadFile {
  const char* name;
  const char* text;
};

class UnusableWindowStateFile : public testing::TestWithParam<BadFile> {};

// Unusable text gives an empty map and not an exception, so a caller sees the same result as for a
// first start.
TEST_P(UnusableWindowStateFile, ReadsAsNoSavedState) {
  EXPECT_TRUE(parse_window_states(GetParam().text).empty());
}

// The space after \xff matters: a hex escape takes in every hex digit that follows it. The three
// bad sizes are well-formed JSON, so they get past the parser and must be refused by the check of
// the values.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableWindowStateFile,
    testing::Values(BadFile{"empty", ""}, BadFile{"truncated", "{\"main\":{\"width\":12"},
                    BadFile{"not_json", "\x01\xff garbage"}, BadFile{"array", "[1,2]"},
                    BadFile{"negative_size", "{\"main\":{\"width\":-5,\"height\":600}}"},
                    BadFile{"huge_size", "{\"main\":{\"width\":1e12,\"height\":600}}"},
                    BadFile{"string_size", "{\"main\":{\"width\":\"900\",\"height\":600}}"},
                    BadFile{"entry_not_object", "{\"main\":true}"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WindowStateFile, KeepsGoodEntriesBesideBadOnes) {
  auto s = parse_window_states(
      R"({"main":{"width":1000,"height":700,"maximized":"yes"},"other":{"width":0}})");
  // A flag of the wrong type falls back to false and its entry stays, while an entry without a
  // usable size is dropped alone.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at("main"), (WindowState{1000, 700, false, false, std::nullopt}));
}

struct Version {
  const char* text;
  bool valid;
};

class SemVerParse : public testing::TestWithParam<Version> {};

TEST_P(SemVerParse, AcceptsExactlyTheSemanticVersions) {
  auto v = SemVer::parse(GetParam().text);
  EXPECT_EQ(v.has_value(), GetParam().valid) << GetParam().text;
  if (v) {
    // Printing must give back the exact input, including the pre-release and build parts.
    EXPECT_EQ(v->to_string(), GetParam().text);
  }
}

// There is no name generator here, since dots and hyphens are not allowed in test names; the cases
// are numbered instead. "02.5.2" and "2.5.2-01" fail on a leading zero in a number, and "2.5.2-"
// on an empty pre-release.
INSTANTIATE_TEST_SUITE_P(Cases, SemVerParse,
                         testing::Values(Version{"2.5.2", true}, Version{"0.0.0", true},
                                         Version{"1.2.3-beta.1+build.5", true},
                                         Version{"2.5", false}, Version{"2.5.2.1", false},
                                         Version{"02.5.2", false}, Version{"v2.5.2", false},
                                         Version{"2.5.2-", false}, Version{"2.5.2-01", false},
                                         Version{"", false}, Version{"2.5.x", false}));

TEST(SemVer, OrdersReleasesAbovePreReleases) {
  // Dereferences without a check, so pass it valid versions only.
  auto v = [](const char* t) { return *SemVer::parse(t); };
  // Numbers compare by value: as text, "10" would sort before "2". The same holds for the
  // pre-release numbers below.
  EXPECT_LT(v("2.5.2"), v("2.5.10"));
  EXPECT_LT(v("2.6.0-rc.1"), v("2.6.0"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.2"), v("1.0.0-alpha.10"));
  // A numeric pre-release identifier ranks below one with letters, and build metadata takes no
  // part in the comparison.
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-alpha"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}

}  // namespace

TEST(KeptFile, OnlySmallRegularFilesAreRead) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("kept-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // Each temporary stream closes at the end of its statement, so the bytes are on file before
    // the reads. The large file is 66560 bytes, 1024 over the limit of 65536.
    std::ofstream(dir / "small") << "{}";
    std::ofstream(dir / "large") << std::string(65 * 1024, ' ');
  }
  fs::create_symlink(dir / "small", dir / "link-to-small");
  // This device never reaches an end, so a reader that waited for one would not return.
  fs::create_symlink("/dev/zero", dir / "zero");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_EQ(tavo::fw::read_kept_file(dir / "small", 64 * 1024), "{}");
  EXPECT_EQ(tavo::fw::read_kept_file(dir / "link-to-small", 64 * 1024), "{}");
  // Nothing writes to the fifo, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  for (const char* name : {"large", "zero", "fifo", "missing"})
    EXPECT_EQ(tavo::fw::read_kept_file(dir / name, 64 * 1024), std::nullopt) << name;
  EXPECT_EQ(tavo::fw::read_kept_file(dir, 64 * 1024), std::nullopt);
  fs::remove_all(dir);
}
