/*
 * Checks four helpers behind desktop notices against fixed inputs. A request's JSON text is parsed
 * into a title, a body and an optional reopen argument, and that argument must come out in the
 * compact form that another helper builds from an agent and a root. The two timing helpers take
 * their time points as parameters, so the tests hand in made-up times and never wait.
 */
#include "shell/notices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavo {

// Found by the test framework next to the type, so failures show the fields.
void PrintTo(const NotifyRequest& r, std::ostream* os) {
  *os << "{" << r.title << ", " << r.body << ", " << r.reopen.value_or("<none>") << "}";
}

namespace {

using namespace std::chrono_literals;

struct RequestCase {
  std::string name;
  std::string text;
  // An empty optional means the whole text is refused. A value whose third field is empty means
  // the notice is accepted but has nothing to reopen.
  std::optional<NotifyRequest> expected;
};

class ParseNotifyRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseNotifyRequest, ReadsOnlyStringMembers) {
  EXPECT_EQ(parse_notify_request(GetParam().text), GetParam().expected);
}

// The agent comes first here although the "Complete" case sends the root first, so the argument
// has to be rebuilt from the two strings and not copied from the input.
const std::string kDesk = R"({"agent":"planner","root":"/p/atlas"})";

// A fault in the title, the body or the JSON itself refuses the request, while an unusable "open"
// member costs only the reopen argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNotifyRequest,
    ::testing::Values(
        RequestCase{"Complete",
                    R"({"title":"T","body":"B","open":{"root":"/p/atlas","agent":"planner"}})",
                    NotifyRequest{"T", "B", kDesk}},
        RequestCase{"WithoutOpen", R"({"title":"T","body":""})", NotifyRequest{"T", "", {}}},
        RequestCase{"WhiteSpaceAround", " \t\r\n{\"title\":\"T\",\"body\":\"B\"} \n",
                    NotifyRequest{"T", "B", {}}},
        RequestCase{
            "OtherMembersIgnored",
            R"({"x":[1,{"y":null}],"title":"T","body":"B","open":{"root":"r","agent":"a","z":1}})",
            NotifyRequest{"T", "B", R"({"agent":"a","root":"r"})"}},
        RequestCase{"RootWithoutAgent", R"({"title":"T","body":"B","open":{"root":"r"}})",
                    NotifyRequest{"T", "B", {}}},
        RequestCase{"AgentNotAString", R"({"title":"T","body":"B","open":{"root":"r","agent":1}})",
                    NotifyRequest{"T", "B", {}}},
        RequestCase{"OpenNotAnObject", R"({"title":"T","body":"B","open":["r","a"]})",
                    NotifyRequest{"T", "B", {}}},
        RequestCase{"TextAfterTheValue", R"({"title":"T","body":"B"} x)", std::nullopt},
        RequestCase{"SecondValue", R"({"title":"T","body":"B"}{})", std::nullopt},
        RequestCase{"CutShort", R"({"title":"T","body":)", std::nullopt},
        RequestCase{"Empty", "", std::nullopt},
        RequestCase{"BodyNotAString", R"({"title":"T","body":5})", std::nullopt},
        RequestCase{"TitleNull", R"({"title":null,"body":"B"})", std::nullopt},
        RequestCase{"NoTitle", R"({"body":"B"})", std::nullopt},
        RequestCase{"NotAnObject", R"(["T","B"])", std::nullopt},
        RequestCase{"Comment", R"({"title":"T","body":"B"} // no)", std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST(ReopenArgument, IsCompactJsonWithAgentFirstAndEscapedStrings) {
  const std::string agent = "a\"\\\n\x01\xE2\x80\xA8";
  // The space after \xBC ends the hex escape; without it the letters b and e would be read as
  // further hex digits.
  const std::string root = "/home/u/projekte/\xC3\xBC ber";
  const std::string text = reopen_argument(agent, root);
  EXPECT_EQ(text.find_first_of("\n\x01"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\"agent\":\"")) << text;
  EXPECT_NE(text.find("\",\"root\":\"/home/u/projekte/\xC3\xBC ber\"}"), std::string::npos) << text;
  // Standard JSON readers get the two strings back unchanged.
  auto back = nlohmann::json::parse(text);
  // This comparison ignores member order, because nlohmann::json keeps its keys sorted, so the
  // order is pinned by the text checks above.
  EXPECT_EQ(back, (nlohmann::json{{"agent", agent}, {"root", root}}));
}

TEST(ReopenPeriod, SixtySecondsStillCountAndOneMoreDoesNot) {
  const auto shown = std::chrono::steady_clock::time_point(1000s);
  EXPECT_TRUE(within_reopen_period(shown, shown));
  EXPECT_TRUE(within_reopen_period(shown, shown + 60s));
  EXPECT_FALSE(within_reopen_period(shown, shown + 60s + 1ns));
  EXPECT_FALSE(within_reopen_period(shown, shown + 61s));
}

}  // namespace
}  // namespace tavo

TEST(NoticeFlood, AddsAFewEachSecondAndReplacesTheRest) {
  using namespace std::chrono_literals;
  // Carries the limiter's state from one call to the next, so the times must be fed in rising
  // order.
  std::deque<std::chrono::steady_clock::time_point> added;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  std::vector<bool> got;
  for (auto at : {t0, t0 + 10ms, t0 + 20ms, t0 + 30ms, t0 + 999ms, t0 + 1000ms, t0 + 1005ms})
    got.push_back(tavo::may_add_notice(added, at));
  // The notice at 1000ms passes because the one at t0 is then a full second old. At 1005ms those
  // from 10ms, 20ms and 1000ms fill the three places again. The refused ones at 30ms and 999ms
  // take up no place.
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, false, true, false}));
}
