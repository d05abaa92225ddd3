// The browser registry's pure parts: project keys, store identifiers, view
// labels, tab numbering, and which tab is active after a close.

#include <gtest/gtest.h>

#include "shell/browser/commands.hpp"
#include "shell/browser/registry.hpp"

namespace tavo::browser {
namespace {

// The empty identifier hashes to the FNV-1a 64-bit offset basis, since no byte is mixed in. Case
// counts, so identifiers that differ only in capitals get different keys.
TEST(ProjectKey, IsTheFnv1aHashInLowercaseHexWithoutLeadingZeros) {
  EXPECT_EQ(project_key(""), "cbf29ce484222325");
  EXPECT_EQ(project_key("abc"), "e71fa2190541574b");
  EXPECT_NE(project_key("Abc"), project_key("abc"));
  // A hash with a leading zero nibble keeps no zero: search a short one.
  for (int i = 0; i < 2000; ++i) {
    std::string id = "p" + std::to_string(i);
    // The top four bits being zero means that the first of the sixteen hex digits would be 0, so
    // the key must come out shorter than 16. About one hash in sixteen is like this.
    if (fnv1a(id) >> 60 == 0) {
      EXPECT_LT(project_key(id).size(), 16u) << id;
      EXPECT_NE(project_key(id).front(), '0') << id;
      return;
    }
  }
  // Reached only when the search found nothing, so the test cannot pass without having checked a
  // short key.
  FAIL() << "no identifier with a short key found";
}

TEST(StoreId, IsBothHashesBigEndian) {
  fw::StoreId abc = store_id("abc");
  // The first sixteen digits are the same hash that project_key("abc") prints; the rest come from
  // the second hash.
  EXPECT_EQ(fw::store_hex(abc), "e71fa2190541574be654d0d4838ddab8");
  EXPECT_NE(store_id("ABC"), abc);
  EXPECT_EQ(fw::store_hex(store_id("")).substr(0, 16), "cbf29ce484222325");
}

TEST(ViewLabel, NamesTheProjectAndTheTab) {
  EXPECT_EQ(view_label(project_key("abc"), 3), "pv-e71fa2190541574b-3");
  EXPECT_TRUE(is_browser_view("pv-e71fa2190541574b-3"));
  // Only the prefix is tested: a bare "pv-" counts as a browser view, while "pv" without the dash,
  // capitals, or "pv-" further along the label do not.
  for (const char* other : {"main", "popup-0", "pv", "pv-", "PV-x-1", "xpv-1"})
    EXPECT_EQ(is_browser_view(other), std::string_view(other) == "pv-") << other;
}

// The first three values after the name are the state and request before the call; `after` and
// `made` are the expected order and number. `issued` is the last number handed out, which can be
// higher than any open tab.
struct NewTabCase {
  const char* name;
  std::vector<std::uint32_t> order;
  std::uint32_t issued;
  std::optional<std::uint32_t> anchor;
  std::vector<std::uint32_t> after;
  std::uint32_t made;
};

class NewTab : public testing::TestWithParam<NewTabCase> {};

TEST_P(NewTab, PlacesTheNumberAndMakesItActive) {
  const NewTabCase& c = GetParam();
  std::map<std::string, Tabs> projects;
  // The first tab starts as the active one, so the check on `active` below fails unless new_tab
  // really moves it to the new tab.
  projects["k"] =
      Tabs{c.order, c.order.empty() ? std::nullopt : std::optional(c.order.front()), c.issued};
  EXPECT_EQ(new_tab(projects, "k", c.anchor), c.made);
  EXPECT_EQ(projects["k"].order, c.after);
  EXPECT_EQ(projects["k"].active, c.made);
  // The counter moves with each new tab and does not look at the open ones: with no tabs open and
  // 5 issued, the next is 6.
  EXPECT_EQ(projects["k"].issued, c.made);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewTab,
    testing::Values(NewTabCase{"RightOfTheAnchor", {1, 2, 3}, 3, 2, {1, 2, 4, 3}, 4},
                    NewTabCase{"AnchorNotOpenAppends", {1, 2, 3}, 3, 9, {1, 2, 3, 4}, 4},
                    NewTabCase{"NoAnchorAppends", {1, 2, 3}, 3, std::nullopt, {1, 2, 3, 4}, 4},
                    NewTabCase{"LastAnchorAppends", {1, 2, 3}, 3, 3, {1, 2, 3, 4}, 4},
                    NewTabCase{"ClosedNumbersAreNotReused", {}, 1, std::nullopt, {2}, 2},
                    NewTabCase{"EmptyOrderIgnoresTheAnchor", {}, 5, 5, {6}, 6}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(NewTab, MakesAProjectEntryFirst) {
  std::map<std::string, Tabs> projects;
  // The project has no entry yet, so one is made, numbering starts at 1, and the anchor, which
  // names no open tab, is ignored.
  EXPECT_EQ(new_tab(projects, "k", 1), 1u);
  EXPECT_EQ(projects["k"].order, std::vector<std::uint32_t>{1});
}

// `reply` is what drop_tab returns and `active_after` what the project then holds. They differ
// only when the tab was not open: the reply is empty, but the active tab stays.
struct CloseCase {
  const char* name;
  std::uint32_t active;
  std::uint32_t close;
  std::optional<std::uint32_t> reply;
  std::vector<std::uint32_t> after;
  std::optional<std::uint32_t> active_after;
};

class DropTab : public testing::TestWithParam<CloseCase> {};

TEST_P(DropTab, ChoosesTheRightNeighbourThenTheLastTab) {
  const CloseCase& c = GetParam();
  Browsers b;
  b.projects["k"] = Tabs{{1, 2, 3}, c.active, 3};
  // The page record is put in even for tab 9, which is not in the order, so the last check shows
  // that the record goes whether or not the tab was open.
  b.pages[view_label("k", c.close)] = Page{"about:blank", "", false};
  EXPECT_EQ(drop_tab(b, "k", c.close), c.reply);
  EXPECT_EQ(b.projects["k"].order, c.after);
  EXPECT_EQ(b.projects["k"].active, c.active_after);
  EXPECT_FALSE(b.pages.contains(view_label("k", c.close)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropTab,
    testing::Values(CloseCase{"ActiveMiddle", 2, 2, 3, {1, 3}, 3},
                    CloseCase{"ActiveLast", 3, 3, 2, {1, 2}, 2},
                    CloseCase{"OtherThanActive", 1, 2, 1, {1, 3}, 1},
                    CloseCase{"NotOpenKeepsTheActiveTab", 2, 9, std::nullopt, {1, 2, 3}, 2}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DropTab, TheOnlyTabLeavesNoActiveTabButKeepsTheEntry) {
  Browsers b;
  b.projects["k"] = Tabs{{5}, 5, 5};
  EXPECT_EQ(drop_tab(b, "k", 5), std::nullopt);
  EXPECT_TRUE(b.projects["k"].order.empty());
  // Keeping the entry keeps the count of issued numbers, so a later tab gets 6 and the label of
  // the closed tab 5 does not come back.
  EXPECT_EQ(b.projects["k"].issued, 5u);
  EXPECT_EQ(drop_tab(b, "unknown", 1), std::nullopt);
}

TEST(ChooseTab, FollowsThePrecedenceOfTheRequest) {
  // The calls share this map and build on each other: the first makes tab 1, the newTab request
  // makes tab 2, and asking for tab 1 makes it active again. An unknown 7 then gets the next
  // number, 3, placed at the end and not beside the active tab.
  std::map<std::string, Tabs> p;
  EXPECT_EQ(choose_tab(p, "k", std::nullopt, false), 1u);  // no browser yet
  EXPECT_EQ(choose_tab(p, "k", std::nullopt, false), 1u);  // the active one
  EXPECT_EQ(choose_tab(p, "k", 1, true), 2u);              // newTab wins over tab
  EXPECT_EQ(choose_tab(p, "k", 1, false), 1u);
  EXPECT_EQ(p["k"].active, 1u);
  EXPECT_EQ(choose_tab(p, "k", 7, false), 3u);  // 7 is never made
  EXPECT_EQ(p["k"].order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(TabsJson, ListsTheOrderWithPageRecordsAndSortedKeys) {
  Browsers b;
  EXPECT_EQ(tabs_json(b, "k").dump(), R"({"active":null,"tabs":[]})");
  // The order is deliberately not numeric, to show that tabs are listed as placed. Tab 1 has no
  // page record and still appears, with empty texts and not loading.
  b.projects["k"] = Tabs{{2, 1}, 2, 2};
  b.pages[view_label("k", 2)] = Page{"https://a.test/", "A", true};
  EXPECT_EQ(tabs_json(b, "k").dump(),
            R"({"active":2,"tabs":[{"loading":true,"tab":2,"title":"A","url":"https://a.test/"},)"
            R"({"loading":false,"tab":1,"title":"","url":""}]})");
}

TEST(AtLeastOne, ClampsOnlyTheSize) {
  // Width and height below 1 are raised to 1, including fractions such as 0.5, while a negative
  // position is kept.
  EXPECT_EQ(at_least_one({-3, -4, 0, -5}), (fw::Rect{-3, -4, 1, 1}));
  EXPECT_EQ(at_least_one({1, 2, 0.5, 300}), (fw::Rect{1, 2, 1, 300}));
}

}  // namespace
}  // namespace tavo::browser
