// Building the application from its configuration.

#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/app.hpp"
#include "shell/commands.hpp"

namespace {

// Builds the application from the shipped configuration record, then from copies with one value
// spoiled, to show which values stop the build. The record passes through config::context to
// Builder::build, whose result tests false on failure and carries the error text. Other tests read
// the record itself or check the message printed for a failed build. This helper replaces only the
// version.
tavo::fw::Context with_version(const char* version) {
  auto c = tavo::config::context(tavo::config::record());
  c.version = version;
  return c;
}

TEST(Record, NamesTheEngineRuntimeThatIsLaunched) {
  EXPECT_EQ(tavo::config::sidecar_name(tavo::config::record()), "tavo-node");
  tavo::config::Record other = tavo::config::record();
  // The name is what follows the last slash: "a/b/c" gives "c", and "node" stays whole. Deduction
  // makes each std::pair hold two const char*, so literals of different lengths can share one
  // list.
  for (auto [binary, name] : {std::pair{"binaries/office-node", "office-node"},
                              std::pair{"node", "node"}, std::pair{"a/b/c", "c"}}) {
    other.external_binary = binary;
    EXPECT_EQ(tavo::config::sidecar_name(other), name) << binary;
  }
}

TEST(Build, TheShippedRecordBuilds) {
  EXPECT_TRUE(tavo::fw::Builder()
                  .capabilities(tavo::config::capabilities(tavo::command_names()))
                  .build(tavo::config::context(tavo::config::record())));
  // A version bump in the record has to be made here too.
  EXPECT_EQ(tavo::config::record().version, "2.5.2");
}

TEST(Build, AVersionThatIsNotSemanticStopsTheBuild) {
  for (const char* bad : {"2.5", "", "v2.5.2", "2.5.2.0"}) {
    auto app = tavo::fw::Builder().build(with_version(bad));
    ASSERT_FALSE(app) << bad;
    // Ties the failure to the version, since a build can also stop for other reasons.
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
  // Needs at least two capabilities in the list. The rest is the set that TheShippedRecordBuilds
  // accepts, so a failure comes from this pattern.
  caps[1].remote_urls.push_back("http://127.0.0.1:*/only/here/*");
  EXPECT_FALSE(
      tavo::fw::Builder().capabilities(caps).build(tavo::config::context(tavo::config::record())));
}

TEST(Build, TheFailureIsReportedInTheApplicationsWords) {
  // Capture has to start before the call and be read back once after it; the text is then compared
  // whole, newline included.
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

}  // namespace
