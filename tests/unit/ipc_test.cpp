// The permission rules and the reading of command arguments.

#include "framework/core/ipc/ipc.hpp"

#include <gtest/gtest.h>

#include "config/permissions.hpp"
#include "shell/commands.hpp"

using tavo::fw::Invoke;
using tavo::fw::Responder;
using tavo::fw::UrlPattern;
namespace args = tavo::fw::args;

namespace {

// One call as the permission check sees it: which webview asks, from which origin, for which
// command.
struct Access {
  const char* name;
  const char* webview;
  const char* origin;
  const char* command;
  bool allowed;
  // The announced office origin; most rows call from it.
  const char* trusted = "http://127.0.0.1:5173";
};

class OfficeRules : public testing::TestWithParam<Access> {};

TEST_P(OfficeRules, DecideWhoMayCallWhat) {
  const auto& a = GetParam();
  // The capabilities and command names are the application's own, not copies made for the test, so
  // a change to the configured rules shows up in these rows.
  EXPECT_EQ(
      tavo::fw::permitted(tavo::config::capabilities(tavo::command_names()),
                          tavo::fw::core_commands(), a.webview, a.origin, a.command, a.trusted),
      a.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfficeRules,
    testing::Values(
        Access{"office_page", "main", "http://127.0.0.1:5173", "browser_show", true},
        Access{"office_page_any_port", "main", "http://127.0.0.1:1", "update_state", true,
               "http://127.0.0.1:1"},
        Access{"other_port_of_the_loopback", "main", "http://127.0.0.1:5174", "browser_cookies",
               false},
        Access{"before_the_announcement", "main", "http://127.0.0.1:5173", "browser_show", false,
               ""},
        Access{"splash_before_the_announcement", "main", "tavo://localhost", "browser_show", true,
               ""},
        Access{"trusted_but_outside_the_rule", "main", "http://localhost:5173", "browser_show",
               false, "http://localhost:5173"},
        Access{"trusted_with_a_path_is_no_origin", "main", "http://127.0.0.1:5173", "browser_show",
               false, "http://127.0.0.1:5173/"},
        Access{"splash_page", "main", "tavo://localhost", "browser_show", true},
        Access{"localhost_name", "main", "http://localhost:5173", "browser_show", false},
        Access{"https", "main", "https://127.0.0.1:5173", "browser_show", false},
        Access{"other_loopback", "main", "http://127.0.0.2:5173", "browser_show", false},
        Access{"opaque_origin", "main", "null", "update_state", false},
        Access{"no_origin", "main", "", "update_state", false},
        Access{"origin_with_userinfo", "main", "http://x@127.0.0.1:5173", "update_state", false},
        Access{"uppercase_spelling", "main", "HTTP://127.0.0.1:5173", "update_state", false},
        Access{"browser_tab", "pv-0123abcd-1", "http://127.0.0.1:5173", "update_state", false},
        Access{"popup", "popup-0", "http://127.0.0.1:5173", "update_state", false},
        Access{"plugin_command", "main", "http://127.0.0.1:5173", "plugin:notification|notify",
               false},
        Access{"office_may_drag", "main", "http://127.0.0.1:5173", "core:window|start_dragging",
               true},
        Access{"office_may_set_badge", "main", "http://127.0.0.1:5173",
               "core:window|set_badge_count", true},
        Access{"office_may_toggle_maximise", "main", "http://127.0.0.1:5173",
               "core:window|toggle_maximize", true},
        Access{"office_may_not_read_title", "main", "http://127.0.0.1:5173", "core:window|title",
               false},
        Access{"splash_may_read_title", "main", "tavo://localhost", "core:window|title", true},
        Access{"wrong_case", "main", "http://127.0.0.1:5173", "Update_state", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OfficeRules, NamesOnlyTheShellsCommandsAndTheFrameworksOwn) {
  auto caps = tavo::config::capabilities(tavo::command_names());
  // This asks just whether the name exists, without regard to who calls. Case matters, as the
  // third check shows.
  EXPECT_TRUE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "browser_close_tab"));
  EXPECT_TRUE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "core:window|title"));
  EXPECT_FALSE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "Browser_close_tab"));
  // Permission names are the command with its underscores turned into hyphens, behind "allow-" or
  // "deny-".
  EXPECT_EQ(tavo::fw::allow_permission("browser_close_tab"), "allow-browser-close-tab");
  EXPECT_EQ(tavo::fw::deny_permission("update_state"), "deny-update-state");
}

// A framework name outside the table is nobody's command: neither
// "core:default" nor a permission spelt after its name reaches it, while the
// default set still reaches the table's own queries.
TEST(OfficeRules, FrameworkNamesOutsideTheTableAreRefused) {
  // The grant is as wide as it can be for a local page: any webview label, the default set, and
  // two spellings of a permission for the close command. A refusal below therefore cannot come
  // from a narrow rule.
  std::vector<tavo::fw::Capability> caps = {
      {.identifier = "all",
       .webviews = {"*"},
       .local = true,
       .remote_urls = {},
       .permissions = {"core:default", "core:window:allow-close", "allow-core:window|close"}}};
  const auto core = tavo::fw::core_commands();
  EXPECT_FALSE(tavo::fw::known_command(caps, core, "core:window|close"));
  EXPECT_FALSE(
      tavo::fw::permitted(caps, core, "main", "tavo://localhost", "core:window|close", ""));
  // The title query shows that this capability does apply to the caller, so the refusals around it
  // are about the commands.
  EXPECT_TRUE(tavo::fw::permitted(caps, core, "main", "tavo://localhost", "core:window|title", ""));
  // Dragging is a framework command that the office page is granted in the rows above, but the
  // default set does not include it.
  EXPECT_FALSE(tavo::fw::permitted(caps, core, "main", "tavo://localhost",
                                   "core:window|start_dragging", ""));
}

TEST(OfficeRules, ADenyWins) {
  auto caps = tavo::config::capabilities(tavo::command_names());
  // The deny is added to the second capability, so the configured list must hold at least two. The
  // grant that would otherwise let the command through stays in place.
  caps[1].permissions.push_back("deny-update-state");
  EXPECT_FALSE(tavo::fw::permitted(caps, tavo::fw::core_commands(), "main", "http://127.0.0.1:9",
                                   "update_state", "http://127.0.0.1:9"));
  // A deny takes away its own command and leaves the others granted to the same caller.
  EXPECT_TRUE(tavo::fw::permitted(caps, tavo::fw::core_commands(), "main", "http://127.0.0.1:9",
                                  "update_check", "http://127.0.0.1:9"));
}

TEST(UrlPatterns, OnlyUsableFormsParse) {
  // A wildcard may stand for the port, but not for the scheme, which must also be present. An IPv6
  // host keeps its brackets.
  EXPECT_TRUE(UrlPattern::parse("http://127.0.0.1:*/*"));
  EXPECT_TRUE(UrlPattern::parse("https://[::1]:8080/*"));
  EXPECT_FALSE(UrlPattern::parse("http://127.0.0.1:*/app/*"));  // an Origin has no path
  EXPECT_FALSE(UrlPattern::parse("*://127.0.0.1/*"));
  EXPECT_FALSE(UrlPattern::parse("127.0.0.1:*"));
  auto ipv6 = UrlPattern::parse("http://[::1]:*/*");
  // Fatal, because the pattern is dereferenced next.
  ASSERT_TRUE(ipv6);
  EXPECT_TRUE(ipv6->matches_origin("http://[::1]:3000"));
  // Both hosts are loopback addresses, but a pattern matches the host it names and not an
  // equivalent one.
  EXPECT_FALSE(ipv6->matches_origin("http://127.0.0.1:3000"));
  auto fixed = UrlPattern::parse("http://127.0.0.1:8080/*");
  EXPECT_TRUE(fixed->matches_origin("http://127.0.0.1:8080"));
  EXPECT_FALSE(fixed->matches_origin("http://127.0.0.1:8081"));
}

TEST(LabelPatterns, Glob) {
  EXPECT_TRUE(tavo::fw::label_matches("main", "main"));
  EXPECT_FALSE(tavo::fw::label_matches("main", "main2"));
  EXPECT_TRUE(tavo::fw::label_matches("pv-*", "pv-ab-1"));
  // A star may run across hyphens: here it takes "pv-ab".
  EXPECT_TRUE(tavo::fw::label_matches("*-1", "pv-ab-1"));
  // The first star takes "v" and the second "ab".
  EXPECT_TRUE(tavo::fw::label_matches("p*-*-1", "pv-ab-1"));
  // The label has to match to its end, and "-1" is not "-2".
  EXPECT_FALSE(tavo::fw::label_matches("pv-*-2", "pv-ab-1"));
}

// Builds a call whose answer is thrown away. The responder still needs a callback, since it
// answers even when it is dropped unused. The text must be valid JSON, because parse throws
// otherwise; the command name is the one looked for in error messages below.
Invoke call_with(const char* json) {
  return Invoke{"browser_close_tab", nlohmann::json::parse(json), "main", "tavo://localhost",
                Responder([](bool, std::string) {})};
}

struct WholeCase {
  const char* name;
  const char* args;
  bool ok;
  // Not looked at when the row expects a refusal; the zeros there are fillers.
  std::uint32_t value;
};

class WholeNumbers : public testing::TestWithParam<WholeCase> {};

TEST_P(WholeNumbers, AreNonNegativeIntegersThatFitIn32Bits) {
  auto call = call_with(GetParam().args);
  auto got = args::whole(call, "tab");
  // Fatal, because the branches below read either the value or the error.
  ASSERT_EQ(got.has_value(), GetParam().ok);
  if (got) {
    EXPECT_EQ(*got, GetParam().value);
  } else {
    // The error must name both the argument and the command, so that a page's author can find the
    // faulty call.
    EXPECT_NE(got.error().text.find("\"tab\""), std::string::npos);
    EXPECT_NE(got.error().text.find("browser_close_tab"), std::string::npos);
  }
}

// The largest accepted value is 4294967295, which is 2^32 - 1; one more is refused and not wrapped
// to 0. The JSON library stores 2.0 as a floating-point number, so it is refused although its
// value is whole. A null counts as missing here, unlike for the optional readers below.
INSTANTIATE_TEST_SUITE_P(Cases, WholeNumbers,
                         testing::Values(WholeCase{"zero", R"({"tab":0})", true, 0},
                                         WholeCase{"max", R"({"tab":4294967295})", true,
                                                   4294967295u},
                                         WholeCase{"too_big", R"({"tab":4294967296})", false, 0},
                                         WholeCase{"negative", R"({"tab":-1})", false, 0},
                                         WholeCase{"fraction", R"({"tab":1.5})", false, 0},
                                         WholeCase{"written_as_float", R"({"tab":2.0})", false, 0},
                                         WholeCase{"text", R"({"tab":"2"})", false, 0},
                                         WholeCase{"missing", R"({})", false, 0},
                                         WholeCase{"null", R"({"tab":null})", false, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Arguments, OptionalOnesMayBeAbsentOrNull) {
  auto absent = call_with("{}");
  auto null = call_with(R"({"tab":null,"newTab":null,"url":null})");
  for (auto* c : {&absent, &null}) {
    // There are two layers: the outer result says whether the argument was acceptable, the inner
    // optional whether it was given. The star removes the outer one, so this expects success with
    // no value.
    EXPECT_EQ(*args::optional_whole(*c, "tab"), std::nullopt);
    EXPECT_EQ(*args::optional_boolean(*c, "newTab"), std::nullopt);
    EXPECT_EQ(*args::optional_text(*c, "url"), std::nullopt);
  }
  auto wrong = call_with(R"({"newTab":1,"url":5,"x":"1"})");
  // A value of the wrong type is an error and must not pass for an absent one.
  EXPECT_FALSE(args::optional_boolean(wrong, "newTab"));
  EXPECT_FALSE(args::optional_text(wrong, "url"));
  // Text that looks like a number is not converted.
  EXPECT_FALSE(args::number(wrong, "x"));
  auto good = call_with(R"({"x":-12.5,"project":"p"})");
  EXPECT_EQ(*args::number(good, "x"), -12.5);
  EXPECT_EQ(*args::text(good, "project"), "p");
}

TEST(Responder, AnswersExactlyOnce) {
  std::vector<std::pair<bool, std::string>> got;
  {
    // The block ends the responder's life before the count is checked, so a second answer from its
    // destructor would be caught as well.
    Responder r([&](bool ok, std::string body) { got.emplace_back(ok, body); });
    // The JSON library keeps object keys sorted, so "b" is given first but "a" comes first in the
    // expected text.
    r.resolve({{"b", 1}, {"a", true}});
    r.reject("late");
    r.resolve(nullptr);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string(R"({"a":true,"b":1})")));

  // A string answer is the same JSON text as the value's, and still only once.
  got.clear();
  {
    Responder r([&](bool ok, std::string body) { got.emplace_back(ok, body); });
    // The byte \xff is not valid UTF-8, so it comes out as the replacement character, the bytes EF
    // BF BD. The quote and the newline are escaped as JSON requires.
    r.resolve_string("a\"b\n\xff");
    r.resolve_string("again");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("\"a\\\"b\\n\xEF\xBF\xBD\"")));

  got.clear();
  {
    // Never answered by hand, so its destruction must send a failure; without it the caller would
    // wait for ever.
    Responder dropped([&](bool ok, std::string body) { got.emplace_back(ok, body); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
}

}  // namespace
