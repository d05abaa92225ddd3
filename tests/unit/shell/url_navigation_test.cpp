// The main window's navigation decision.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/navigation.hpp"
#include "url/url.hpp"

namespace {

using tavo::Navigation;
using tavo::navigation_decision;
using tavo::url::Url;

// Runs navigation_decision over a table of requested URLs, each paired with an office URL and the
// wanted answer. The parameterized body parses both texts and passes them with the fixed asset
// scheme "tavo" and asset host "localhost". Two plain tests after the table vary what it holds
// fixed: one gives another asset host, the other adds a fifth argument, the URL of an office that
// has ended.
struct NavigationCase {
  const char* name;
  const char* requested;
  const char* office;  // "" for an office that has not announced its URL
  Navigation want;
};

class MainWindowNavigation : public testing::TestWithParam<NavigationCase> {};

TEST_P(MainWindowNavigation, Decides) {
  const auto& c = GetParam();
  const auto requested = Url::parse(c.requested);
  ASSERT_TRUE(requested);
  // Looks at the first character only, so "" becomes nullopt, which stands for having no office.
  const std::optional<Url> office = *c.office ? Url::parse(c.office) : std::nullopt;
  // A mistyped office URL would also parse to nullopt and the case would run as if there were no
  // office, so a non-empty text must have parsed.
  if (*c.office) {
    ASSERT_TRUE(office);
  }
  EXPECT_EQ(navigation_decision(*requested, "tavo", "localhost", office), c.want);
}

constexpr const char* office = "http://127.0.0.1:4711/";

const NavigationCase navigation_cases[] = {
    {"EmbeddedPage", "tavo://localhost/index.html", office, Navigation::allow},
    {"EmbeddedSchemeOtherHost", "tavo://other/x", "", Navigation::allow},
    {"OfficeOtherPath", "http://127.0.0.1:4711/desk/3?x#y", office, Navigation::allow},
    {"OfficeOtherPort", "http://127.0.0.1:4712/", office, Navigation::open_outside},
    {"OfficeWithoutPort", "http://127.0.0.1/", office, Navigation::open_outside},
    {"LocalhostInsteadOfLoopback", "http://localhost:4711/", office, Navigation::open_outside},
    {"HttpsOnOfficeHostAndPort", "https://127.0.0.1:4711/", office, Navigation::open_outside},
    {"WebLink", "https://example.test/", office, Navigation::open_outside},
    {"Mailto", "mailto:someone@example.test", office, Navigation::open_outside},
    {"Data", "data:text/html,<p>x", office, Navigation::cancel},
    {"File", "file:///etc/passwd", office, Navigation::cancel},
    {"About", "about:blank", office, Navigation::cancel},
    {"Blob", "blob:http://127.0.0.1:4711/1234", office, Navigation::cancel},
    {"Javascript", "javascript:alert(1)", office, Navigation::cancel},
    {"SplashWebLink", "http://127.0.0.1:4711/", "", Navigation::open_outside},
    {"SplashMailto", "mailto:a@b", "", Navigation::open_outside},
    {"SplashFile", "file:///tmp/x", "", Navigation::cancel},
    // The parser drops a default port, so an explicit :80 is the same origin.
    {"DefaultPortCountsAsAbsent", "http://office.test:80/a", "http://office.test/",
     Navigation::allow},
    // An office without a host matches only URLs without one.
    {"HostlessOffice", "sc:other-path", "sc:path", Navigation::allow},
    {"HostlessOfficeAgainstEmptyHost", "sc:///path", "sc:path", Navigation::cancel},
};

// GoogleTest builds each test's name from this string, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MainWindowNavigation, testing::ValuesIn(navigation_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MainWindowNavigationAssets, HostRuleAppliesToAReservedAssetHost) {
  // A framework that serves its pages over http under a host of its own.
  const auto u = Url::parse("http://app.localhost/index.html");
  ASSERT_TRUE(u);
  EXPECT_EQ(navigation_decision(*u, "tavo", "app.localhost", std::nullopt), Navigation::allow);
}

}  // namespace

TEST(MainWindowNavigationEndedOffice, TheOldOriginIsNeitherKeptNorHandedOut) {
  auto ended = tavo::url::Url::parse("http://127.0.0.1:4000/");
  auto same = tavo::url::Url::parse("http://127.0.0.1:4000/desk?x=1");
  auto other_port = tavo::url::Url::parse("http://127.0.0.1:4001/");
  ASSERT_TRUE(ended && same && other_port);
  // Without the ended office this would be an ordinary http link and open outside, as in
  // SplashWebLink. Sharing port 4000 with it is what turns the answer into cancel; port 4001 below
  // still opens outside.
  EXPECT_EQ(navigation_decision(*same, "tavo", "localhost", std::nullopt, ended),
            Navigation::cancel);
  EXPECT_EQ(navigation_decision(*other_port, "tavo", "localhost", std::nullopt, ended),
            Navigation::open_outside);
}
