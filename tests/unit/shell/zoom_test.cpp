// The zoom ladder and the office's kept level.

#include "shell/zoom.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Checks zoom::step, which moves a level one rung up or down a fixed ladder, and the pair
// zoom::format and zoom::parse, which turn a level into text and back. Step cases may start
// between rungs or below the ladder, and both ends hold still. Text that is no level must parse to
// nullopt.
struct Step {
  const char* name;
  double from;
  bool in;
  double to;
};

class ZoomStep : public testing::TestWithParam<Step> {};

TEST_P(ZoomStep, ClimbsToTheNextRung) {
  // The tolerance is a few units in the last place, so the result has to be the rung itself and
  // not a value near it.
  EXPECT_DOUBLE_EQ(tavo::zoom::step(GetParam().from, GetParam().in), GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(Ladder, ZoomStep,
                         testing::Values(Step{"InFromActualSize", 1.0, true, 1.1},
                                         Step{"OutFromActualSize", 1.0, false, 0.9},
                                         Step{"InBetweenRungs", 1.3, true, 1.5},
                                         Step{"OutBetweenRungs", 1.3, false, 1.25},
                                         // A level read back from its text is still on its rung.
                                         Step{"InFromARungReadBack", 0.6700001, true, 0.8},
                                         Step{"TopStaysAtTop", 5.0, true, 5.0},
                                         Step{"BottomStaysAtBottom", 0.3, false, 0.3},
                                         Step{"BelowTheLadderGoesUpToIt", 0.25, true, 0.3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ZoomFile, KeepsWhatItWrote) {
  // Compares exactly, so the text must keep enough digits to give back the same double, even for
  // 0.3 and 0.67, which have no exact binary form.
  for (double level : {0.3, 0.67, 1.0, 1.25, 5.0})
    EXPECT_EQ(tavo::zoom::parse(tavo::zoom::format(level)), level);
}

TEST(ZoomFile, AnythingElseIsNoLevel) {
  // 0.1 and 9 are well-formed numbers beyond the ladder's ends, 0.3 and 5.0. The leading space,
  // nan and inf are forms that strtod would accept.
  for (const char* text : {"", "\n", "abc", "1.5x", " 1.5", "0.1", "9", "nan", "inf", "1.5\n\n"})
    EXPECT_EQ(tavo::zoom::parse(text), std::nullopt) << text;
}

}  // namespace
