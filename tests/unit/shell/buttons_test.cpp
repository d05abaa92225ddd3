#include <gtest/gtest.h>

#include <string>

#include "shell/buttons_inset.hpp"

namespace tavo::buttons::mac {
namespace {

struct InsetCase {
  std::string name;
  TitleBar before;
  Point origin;
  TitleBar after;
};

class Inset : public ::testing::TestWithParam<InsetCase> {};

TEST_P(Inset, MovesContainerAndButtonsOnly) {
  EXPECT_EQ(inset(GetParam().before, GetParam().origin), GetParam().after);
}

TEST_P(Inset, PlacingTwiceGivesTheSameFrames) {
  TitleBar once = inset(GetParam().before, GetParam().origin);
  EXPECT_EQ(inset(once, GetParam().origin), once);
}

// A 1360 x 860 window as AppKit lays it out before the inset: a 28-point
// container at the top, 14-point buttons 20 points apart starting at x 7.
const TitleBar kStock{
    {100, 200, 1360, 860},
    {0, 832, 1360, 28},
    {Frame{7, 6, 14, 14}, Frame{27, 6, 14, 14}, Frame{47, 6, 14, 14}},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Inset,
    ::testing::Values(
        // The container becomes 27.5 + 14 tall and stays flush with the top
        // (860 - 41.5); the buttons keep their y and size.
        InsetCase{"StockWindow",
                  kStock,
                  kInsetOrigin,
                  {{100, 200, 1360, 860},
                   {0, 818.5, 1360, 41.5},
                   {Frame{20, 6, 14, 14}, Frame{40, 6, 14, 14}, Frame{60, 6, 14, 14}}}},
        // The spacing is the platform's, measured before the move, and the
        // zoom button's own place plays no part in it.
        InsetCase{"WideSpacing",
                  {{0, 0, 900, 600},
                   {10, 570, 880, 30},
                   {Frame{9, 8, 16, 16}, Frame{33, 8, 16, 16}, Frame{50, 3, 16, 16}}},
                  {20, 27.5},
                  {{0, 0, 900, 600},
                   {10, 556.5, 880, 43.5},
                   {Frame{20, 8, 16, 16}, Frame{44, 8, 16, 16}, Frame{68, 3, 16, 16}}}},
        // An origin of its own, and a window already placed once elsewhere.
        InsetCase{"OtherOrigin",
                  {{0, 0, 1000, 700},
                   {0, 650, 1000, 50},
                   {Frame{20, 6, 14, 14}, Frame{40, 6, 14, 14}, Frame{60, 6, 14, 14}}},
                  {8, 10},
                  {{0, 0, 1000, 700},
                   {0, 676, 1000, 24},
                   {Frame{8, 6, 14, 14}, Frame{28, 6, 14, 14}, Frame{48, 6, 14, 14}}}}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavo::buttons::mac
