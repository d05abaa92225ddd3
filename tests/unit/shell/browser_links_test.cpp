// The link-target script's exact text, the anchor read from an opener's
// label, and a pop-up's first title.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/browser/links.hpp"

namespace tavo::browser {
namespace {

TEST(LinkTargetScript, IsTheTenLinesByteForByte) {
  EXPECT_EQ(kLinkTargetScript.size(), 458u);
  const std::string_view lines[] = {
      "",
      "addEventListener(\"click\", (e) => {",
      "  const a = e.target instanceof Element ? e.target.closest(\"a[href]\") : null;",
      "  if (!a || e.button !== 0) return;",
      "  const was = a.getAttribute(\"target\");",
      "  const blank = was !== null && was.trim().toLowerCase() === \"_blank\";",
      "  if (!blank && !(e.metaKey || e.ctrlKey)) return;",
      "  a.setAttribute(\"target\", \"_BLANK\");",
      "  setTimeout(() => (was === null ? a.removeAttribute(\"target\") : "
      "a.setAttribute(\"target\", was)));",
      "}, true);",
  };
  std::string expected;
  for (std::string_view line : lines) (expected += line) += '\n';
  EXPECT_EQ(kLinkTargetScript, expected);
}

TEST(AnchorOf, ReadsTheNumberAfterTheLastDash) {
  EXPECT_EQ(anchor_of("pv-e71fa2190541574b-3"), 3u);
  EXPECT_EQ(anchor_of("pv-k-+12"), 12u);
  EXPECT_EQ(anchor_of("pv-k-4294967295"), 4294967295u);
  for (const char* none : {"pv-k-4294967296", "pv-k-", "pv-k-+", "pv-k-1a", "pv-k-1 ", "main"})
    EXPECT_EQ(anchor_of(none), std::nullopt) << none;
  EXPECT_EQ(anchor_of("pv-k--1"), 1u);  // only the text after the last dash counts
}

TEST(PopupTitle, IsTheHostOrSignIn) {
  EXPECT_EQ(popup_title("https://Accounts.Example.test:8443/login?x"), "accounts.example.test");
  EXPECT_EQ(popup_title("about:blank"), "Sign in");
  EXPECT_EQ(popup_title("data:text/html,hi"), "Sign in");
}

TEST(Popups, NumberFromZeroAndNeverRepeat) {
  // Each test runs in a process of its own, so this is the program's first
  // pop-up; the labels come from the handler that the tab views get.
  auto app = fw::Builder().build(config::context(config::record()));
  ASSERT_TRUE(app);
  auto handler = new_window_handler(*app, "p", "pv-k-1");
  std::vector<std::string> labels;
  for (const char* url : {"http://signin.test/login", "about:blank", "http://signin.test/login"}) {
    auto popup = handler.open(fw::WindowRequest{url, fw::Rect{0, 0, 420, 380}});
    ASSERT_TRUE(popup) << url;
    labels.push_back(popup->label);
    EXPECT_EQ(popup->title, popup_title(url));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"popup-0", "popup-1", "popup-2"}));
}

}  // namespace
}  // namespace tavo::browser
