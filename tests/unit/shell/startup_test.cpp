// Building the application from its configuration.

#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/core/process/process.hpp"
#include "framework/core/update/release.hpp"
#include "framework/core/update/semver.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/commands.hpp"

namespace {

tavo::fw::Context with_version(const char* version) {
  auto c = tavo::config::context(tavo::config::record());
  c.version = version;
  return c;
}

TEST(Record, NamesTheEngineRuntimeThatIsLaunched) {
  EXPECT_EQ(tavo::config::sidecar_name(tavo::config::record()), "tavo-node");
  tavo::config::Record other = tavo::config::record();
  for (auto [binary, name] : {std::pair{"binaries/office-node", "office-node"},
                              std::pair{"node", "node"}, std::pair{"a/b/c", "c"}}) {
    other.external_binary = binary;
    EXPECT_EQ(tavo::config::sidecar_name(other), name) << binary;
  }
}

TEST(Record, TheUpdaterIsSetUpWithTheRecordsKeyRuleVersionAndNames) {
  tavo::config::Record other = tavo::config::record();
  other.update_public_key = "another key";
  other.require_signed_version = false;
  other.version = "9.9.9";
  other.product_name = "Other App";
  other.package_name = "other-app";
  auto settings = tavo::config::updater_settings(other);
  EXPECT_EQ(settings.public_key, "another key");
  EXPECT_FALSE(settings.require_signed_version);
  EXPECT_EQ(settings.current_version, "9.9.9");
  EXPECT_EQ(settings.product_name, "Other App");
  EXPECT_EQ(settings.program, "other-app");
  EXPECT_TRUE(tavo::config::updater_settings(tavo::config::record()).require_signed_version);
}

// A server that stalls gets thirty seconds, for the description and for the
// download. The shorter window of the test build is no switch of the program
// that ships, so the variable that asks for it changes nothing here.
TEST(Record, TheUpdaterWaitsThirtySecondsForAStalledServer) {
  using namespace std::chrono_literals;
  ASSERT_EQ(setenv("TAVO_TEST_UPDATE_STALL_SECONDS", "3", 1), 0);
  auto settings = tavo::config::updater_settings(tavo::config::record());
  unsetenv("TAVO_TEST_UPDATE_STALL_SECONDS");
  EXPECT_EQ(settings.check_window, 30s);
  EXPECT_EQ(settings.download_window, 30s);
  EXPECT_EQ(settings.download_min_rate, 1024u);
}

// The record's front-end folder and window icon are what the framework serves
// and shows, so a record that names anything not built into the program stops
// the build instead of opening a window on nothing.
TEST(Build, TheRecordsFrontEndAndWindowIconMustBeBuiltIn) {
  struct Case {
    const char* frontend;
    const char* icon;
    const char* error;  // nullptr: builds
  };
  for (auto [frontend, icon, error] : {
           Case{"../splash/", "icons/32x32.png", nullptr},
           Case{"../office", "icons/32x32.png",
                "the front-end assets \"../office\" are not built into the program"},
           Case{"..", "icons/32x32.png",
                "the front-end assets \"..\" are not built into the program"},
           Case{"", "icons/32x32.png", "the front-end assets \"\" are not built into the program"},
           Case{"../splash", "icons/128x128.png",
                "the window icon \"icons/128x128.png\" is not built into the program"},
           Case{"../splash", "32x32.png",
                "the window icon \"32x32.png\" is not built into the program"},
           Case{"../splash", "", "the window icon \"\" is not built into the program"},
       }) {
    tavo::config::Record other = tavo::config::record();
    other.frontend_dist = frontend;
    other.default_window_icon = icon;
    auto app = tavo::fw::Builder().build(tavo::config::context(other));
    if (!error) {
      EXPECT_TRUE(app) << frontend << " " << icon << ": " << app.error().text;
      continue;
    }
    ASSERT_FALSE(app) << frontend << " " << icon;
    EXPECT_EQ(app.error().text, error);
  }
}

TEST(Build, TheShippedRecordBuilds) {
  EXPECT_TRUE(tavo::fw::Builder()
                  .capabilities(tavo::config::capabilities(tavo::command_names()))
                  .build(tavo::config::context(tavo::config::record())));
  EXPECT_EQ(tavo::config::record().frontend_dist, "../splash");
  EXPECT_EQ(tavo::config::record().default_window_icon, "icons/32x32.png");
}

// The shipped version is what the updater compares offered releases with,
// and what the release tool builds a release as: it must be a version both
// take, one that a later release goes past and that no release goes past by
// naming it again.
TEST(Record, TheShippedVersionIsOneTheUpdaterAndTheReleaseToolTake) {
  const std::string version(tavo::config::record().version);
  auto current = tavo::fw::SemVer::parse(version);
  ASSERT_TRUE(current) << "not a semantic version: " << version;
  auto offer = [&](const std::string& offered) {
    std::string body = "{\"version\": \"" + offered + "\", \"platforms\": {\"" +
                       tavo::fw::platform_keys().front() +
                       "\": {\"url\": \"https://u/a\", \"signature\": \"S\"}}}";
    auto release = tavo::fw::parse_release(body, *current, tavo::fw::platform_keys());
    return release && release->has_value();
  };
  tavo::fw::SemVer next = *current;
  next.pre.clear();
  next.patch += current->pre.empty() ? 1 : 0;
  EXPECT_TRUE(offer(next.to_string())) << next.to_string() << " is not offered over " << version;
  EXPECT_FALSE(offer(version)) << "the running version itself is offered as an update";

  // The release tool checks the version before anything else it is given,
  // so with no key to read it stops at the key when the version is good.
  const auto no_key = std::filesystem::temp_directory_path() / "tavo-no-such-secret.key";
  std::string command =
      "\"" TAVO_SOURCE_DIR "/packaging/release\" '" + version + "' '" + no_key.string() + "' 2>&1";
  std::string said;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) said += buf;
    pclose(out);
  }
  EXPECT_NE(said.find("cannot read the secret key"), std::string::npos) << said;
  EXPECT_EQ(said.find("not a semantic version"), std::string::npos) << said;
}

// The renderers are chosen by writing the environment, which only a process
// with one thread may do; the shell starts its first other thread (the login
// shell's question) right after the build, so the build is where they are
// chosen.
TEST(Build, TheRenderersAreChosenWhenTheApplicationIsBuilt) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD"))
      GTEST_SKIP() << "this machine has a render node, so nothing is chosen";
  const char* names[] = {"GSK_RENDERER", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_DEBUG"};
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(tavo::fw::Builder().build(tavo::config::context(tavo::config::record())));
  EXPECT_STREQ(std::getenv("GSK_RENDERER"), "cairo");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv("GDK_DEBUG"), "gl-disable");
  // The choice is the shell's own: a program it starts inherits the rest.
  auto env = tavo::fw::process::inherited_environment();
  for (const char* name : names)
    EXPECT_TRUE(std::ranges::none_of(env, [&](const std::string& e) {
      return e.starts_with(std::string(name) + "=");
    })) << name;
  EXPECT_TRUE(
      std::ranges::any_of(env, [](const std::string& e) { return e.starts_with("PATH="); }));
}

TEST(Build, AVersionThatIsNotSemanticStopsTheBuild) {
  for (const char* bad : {"2.5", "", "v2.5.2", "2.5.2.0"}) {
    auto app = tavo::fw::Builder().build(with_version(bad));
    ASSERT_FALSE(app) << bad;
    EXPECT_NE(app.error().text.find("semantic version"), std::string::npos);
  }
}

TEST(Build, AnIdentifierThatIsNoApplicationIdStopsTheBuild) {
  auto c = tavo::config::context(tavo::config::record());
  c.identifier = "not an id";
  EXPECT_FALSE(tavo::fw::Builder().build(c));
}

TEST(Build, AnUnusableUrlPatternStopsTheBuild) {
  auto caps = tavo::config::capabilities(tavo::command_names());
  caps[1].remote_urls.push_back("http://127.0.0.1:*/only/here/*");
  EXPECT_FALSE(
      tavo::fw::Builder().capabilities(caps).build(tavo::config::context(tavo::config::record())));
}

TEST(Build, TheFailureIsReportedInTheApplicationsWords) {
  testing::internal::CaptureStderr();
  int status = tavo::report_build_failure(tavo::fw::Error{"the version \"2.5\" is bad"});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "error while building the TAVO Office app: the version \"2.5\" is bad\n");
}

TEST(Build, TheIdentifierHasThreeLabels) {
  std::string_view id = tavo::config::record().identifier;
  EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 2);
}

TEST(UpdateSource, OnlyACopyThatCanUpdateItselfDoes) {
  using tavo::UpdateSource;
  namespace fs = std::filesystem;
  fs::path marked = fs::path(::testing::TempDir()) / "update-source-marked";
  fs::create_directories(marked / "share");
  { std::ofstream(marked / "share" / "system-package") << "tavo-office\n"; }
  fs::path own = fs::path(::testing::TempDir()) / "update-source-own";
  fs::create_directories(own);
  struct Case {
    const char* name;
    bool endpoint;
    const char* key;
    std::optional<fs::path> folder;
    UpdateSource source;
  } cases[] = {
      {"key and own folder", true, "KEY", own, UpdateSource::itself},
      {"no key", true, "", own, UpdateSource::none},
      {"no address", false, "KEY", own, UpdateSource::none},
      {"folder unknown", true, "KEY", std::nullopt, UpdateSource::itself},
      {"under /usr", true, "KEY", fs::path("/usr/lib/tavo-office"), UpdateSource::package_manager},
      {"marked by its package", true, "KEY", marked, UpdateSource::package_manager},
      // The package's own build has no key either; the package manager still
      // brings its updates.
      {"package without key", true, "", marked, UpdateSource::package_manager},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavo::update_source(c.endpoint, c.key, c.folder), c.source) << c.name;
}

}  // namespace
