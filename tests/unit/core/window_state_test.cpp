// The window-state file and semantic versions.

#include "framework/core/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/core/atomic_file.hpp"
#include "framework/core/update/semver.hpp"

using tavo::fw::parse_window_states;
using tavo::fw::SemVer;
using tavo::fw::serialize_window_states;
using tavo::fw::WindowState;
using tavo::fw::WindowStates;

namespace {

TEST(WindowStateFile, RoundTrips) {
  WindowStates s{{"main", WindowState{1200, 800, true, false}},
                 {"popup-0", WindowState{500, 600, false, true}}};
  EXPECT_EQ(parse_window_states(serialize_window_states(s)), s);
}

struct BadFile {
  const char* name;
  const char* text;
};

class UnusableWindowStateFile : public testing::TestWithParam<BadFile> {};

TEST_P(UnusableWindowStateFile, ReadsAsNoSavedState) {
  EXPECT_TRUE(parse_window_states(GetParam().text).empty());
}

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
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at("main"), (WindowState{1000, 700, false, false}));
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
    EXPECT_EQ(v->to_string(), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SemVerParse,
                         testing::Values(Version{"2.5.2", true}, Version{"0.0.0", true},
                                         Version{"1.2.3-beta.1+build.5", true},
                                         Version{"2.5", false}, Version{"2.5.2.1", false},
                                         Version{"02.5.2", false}, Version{"v2.5.2", false},
                                         Version{"2.5.2-", false}, Version{"2.5.2-01", false},
                                         Version{"", false}, Version{"2.5.x", false}));

TEST(SemVer, OrdersReleasesAbovePreReleases) {
  auto v = [](const char* t) { return *SemVer::parse(t); };
  EXPECT_LT(v("2.5.2"), v("2.5.10"));
  EXPECT_LT(v("2.6.0-rc.1"), v("2.6.0"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.2"), v("1.0.0-alpha.10"));
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-alpha"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}

}  // namespace

TEST(KeptFile, OnlySmallRegularFilesAreRead) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kept-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "small") << "{}";
    std::ofstream(dir / "large") << std::string(65 * 1024, ' ');
  }
  fs::create_symlink(dir / "small", dir / "link-to-small");
  fs::create_symlink("/dev/zero", dir / "zero");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_EQ(tavo::fw::read_kept_file(dir / "small", 64 * 1024), "{}");
  EXPECT_EQ(tavo::fw::read_kept_file(dir / "link-to-small", 64 * 1024), "{}");
  for (const char* name : {"large", "zero", "fifo", "missing"})
    EXPECT_EQ(tavo::fw::read_kept_file(dir / name, 64 * 1024), std::nullopt) << name;
  EXPECT_EQ(tavo::fw::read_kept_file(dir, 64 * 1024), std::nullopt);
  fs::remove_all(dir);
}
