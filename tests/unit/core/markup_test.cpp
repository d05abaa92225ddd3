// Text placed in markup shows as it was given, with or without its quotes
// replaced.

#include "framework/core/text/markup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavo::fw::markup_escaped;
using tavo::fw::Quotes;

struct Case {
  std::string name;
  std::string text;
  std::string kept;     // with Quotes::kept
  std::string escaped;  // with Quotes::escaped
};

class MarkupEscaped : public testing::TestWithParam<Case> {};

TEST_P(MarkupEscaped, ReplacesOnlyWhatMarkupReads) {
  const Case& c = GetParam();
  EXPECT_EQ(markup_escaped(c.text, Quotes::kept), c.kept);
  EXPECT_EQ(markup_escaped(c.text, Quotes::escaped), c.escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkupEscaped,
    testing::Values(Case{"Empty", "", "", ""},
                    Case{"Plain", "step 1 of 2", "step 1 of 2", "step 1 of 2"},
                    Case{"Tags", "<b>1</b>", "&lt;b&gt;1&lt;/b&gt;", "&lt;b&gt;1&lt;/b&gt;"},
                    // An entity already written stays what it spells, not what it means.
                    Case{"Entity", "&amp; more", "&amp;amp; more", "&amp;amp; more"},
                    Case{"Quotes", "say \"hi\" it's", "say \"hi\" it's",
                         "say &quot;hi&quot; it&#39;s"},
                    Case{"NonAscii", "caf\xC3\xA9 \xE2\x80\xA8<", "caf\xC3\xA9 \xE2\x80\xA8&lt;",
                         "caf\xC3\xA9 \xE2\x80\xA8&lt;"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
