/*
 * Checks what the shell does and says when a web process ends or a page fails to load. A history
 * of process ends decides when reloading has to stop, and the reasons it keeps have the same type
 * that the message text is built from. The remaining tests follow text into two kinds of page: one
 * gets it as escaped JSON in the address fragment, the other as escaped HTML. The fragment is also
 * decoded by a real JavaScript engine where one is installed.
 */
#include "shell/office_faults.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/core/process/process.hpp"
#include "node_output.hpp"
#include "shell/browser/stopped.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using fw::ProcessEnd;

struct StopsCase {
  std::string name;
  std::vector<std::chrono::milliseconds> at;  // since the first end
  // Needs one entry for each offset, since the two lists are compared as a whole.
  std::vector<bool> stopped;                  // what each record answers
};

// The parameterised cases register under "Cases/Stops", which leaves the plain name free for the
// separate test below.
class Stops : public ::testing::TestWithParam<StopsCase> {};

TEST_P(Stops, TheThirdEndWithinAMinuteStopsTheReloading) {
  StopHistory history;
  const auto start = StopHistory::Clock::time_point{} + 1h;
  std::vector<bool> answers;
  for (auto offset : GetParam().at)
    answers.push_back(history.record(start + offset, ProcessEnd::crashed));
  EXPECT_EQ(answers, GetParam().stopped);
}

// An end that is exactly a minute old no longer counts: with 0ms, 30s and 60s only two remain at
// the last step, while 59999ms still makes three. In the calm case the ends at 0ms, 1s and 2s have
// all expired by 70s, so the count restarts at one and 71s makes it two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stops,
    ::testing::Values(
        StopsCase{"ThreeQuickly", {0ms, 1s, 2s}, {false, false, true}},
        StopsCase{"EveryFurtherOneToo", {0ms, 1s, 2s, 3s}, {false, false, true, true}},
        StopsCase{"TheFirstIsAMinuteOld", {0ms, 30s, 60s}, {false, false, false}},
        StopsCase{"JustWithinTheMinute", {0ms, 30s, 59999ms}, {false, false, true}},
        StopsCase{"SpreadOut", {0ms, 40s, 80s, 120s, 160s}, {false, false, false, false, false}},
        StopsCase{"ACalmMinuteForgetsTheRest",
                  {0ms, 1s, 2s, 70s, 71s},
                  {false, false, true, false, false}}),
    [](const auto& c) { return c.param.name; });

TEST(Stops, TheReasonsAreThoseOfTheLastMinute) {
  StopHistory history;
  const auto start = StopHistory::Clock::time_point{} + 1h;
  history.record(start, ProcessEnd::crashed);
  // This end comes 61 seconds after the first and so pushes it out; the two left are reported
  // oldest first.
  history.record(start + 61s, ProcessEnd::out_of_memory);
  history.record(start + 62s, ProcessEnd::crashed);
  EXPECT_EQ(history.reasons(), (std::vector{ProcessEnd::out_of_memory, ProcessEnd::crashed}));
}

TEST(FaultTexts, SayHowTheProcessEnded) {
  EXPECT_EQ(kept_stopping_detail({ProcessEnd::crashed, ProcessEnd::crashed, ProcessEnd::crashed}),
            "Its web process crashed 3 times within a minute.");
  // Each kind of end is named once, however often it occurred, while the number counts all the
  // ends.
  EXPECT_EQ(kept_stopping_detail(
                {ProcessEnd::out_of_memory, ProcessEnd::crashed, ProcessEnd::out_of_memory}),
            "Its web process ran out of memory or crashed 3 times within a minute.");
  EXPECT_EQ(not_loaded_detail({"http://127.0.0.1:9/", "Connection refused", false}),
            "http://127.0.0.1:9/\nConnection refused");
  // With the flag set, the second line speaks of the time limit although the message is empty.
  EXPECT_EQ(not_loaded_detail({"http://127.0.0.1:9/", "", true}),
            "http://127.0.0.1:9/\nNo answer within 15 seconds.");
}

// What the built-in error page reads from its address, decoded the way the
// page decodes it.
std::optional<nlohmann::json> read_by_page(const std::string& url) {
  // Cuts at the first '#', so a '#' inside the text must arrive escaped. decodeURIComponent throws
  // on escapes that do not form valid UTF-8.
  const std::string program =
      "const u = process.argv[1]; process.stdout.write(JSON.stringify("
      "JSON.parse(decodeURIComponent(u.slice(u.indexOf('#') + 1)))));";
  return test_support::node_output(program, {url});
}

TEST(ShellPageUrl, CarriesAnyTextToThePageIntact) {
  const std::string detail = "a#b%c?d </pre><script>alert(1)</script> \"q\" 'q' \\ \u2192 \u2028\n";
  std::string url =
      shell_page_url({"Title & more", detail, "http://127.0.0.1:5/?a=1#x", "out\n", true});
  const std::string head = "tavo://localhost/error.html#";
  // Has to stop the test on failure, because substr below throws if the address is shorter than
  // the head.
  ASSERT_TRUE(url.starts_with(head));
  // Only unreserved characters and escapes: nothing in the text can end the
  // fragment or reach the page as markup.
  for (char c : url.substr(head.size()))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string("-._~%").find(c) != std::string::npos)
        << c;
  // Skipping only here lets the character check above run on every machine; everything below is
  // left out without the engine.
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no JavaScript engine here";
  auto page = read_by_page(url);
  ASSERT_TRUE(page);
  // The page learns that it has a Retry, never where it leads: that stays
  // with the shell.
  EXPECT_EQ(*page, (nlohmann::json{{"detail", detail},
                                   {"output", "out\n"},
                                   {"restart", true},
                                   {"retry", true},
                                   {"title", "Title & more"}}));
  // Digits and dots are unreserved and would stand unescaped in the fragment, so a plain search is
  // enough to find a leaked address.
  EXPECT_EQ(url.find("127.0.0.1"), std::string::npos);
  // Without a retry address the page gets none, and text that is not UTF-8
  // arrives as replacement characters instead of breaking the address.
  page = read_by_page(shell_page_url({"T", "bad \xFF byte", std::nullopt, {}, false}));
  ASSERT_TRUE(page);
  // Empty output, a false restart and a missing retry address are left out of the JSON altogether,
  // not sent as empty or false members.
  EXPECT_EQ(*page, (nlohmann::json{{"detail", "bad \uFFFD byte"}, {"title", "T"}}));
}

TEST(StoppedPage, NamesThePageAndKeepsItsTextsPlain) {
  std::string html = browser::stopped_page_html(
      "https://shop.test/?q=<b>&x=\"1\"", "<script>alert(1)</script>", ProcessEnd::out_of_memory);
  EXPECT_NE(html.find("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("https://shop.test/?q=&lt;b&gt;&amp;x=&quot;1&quot;"), std::string::npos);
  EXPECT_NE(html.find("This page stopped."), std::string::npos);
  EXPECT_NE(html.find("Its web process ran out of memory."), std::string::npos);
  // Holds for the whole page, so the template itself may not contain a script element either.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace tavo
