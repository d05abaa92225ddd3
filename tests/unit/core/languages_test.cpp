// The languages that text fields are spell-checked in.

#include "framework/core/text/languages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Names = std::vector<std::string_view>;
using Languages = std::vector<std::string>;

// de_CH.UTF-8 loses its encoding and then equals the next entry, so de_CH appears once, at its
// first place. C names no language and is left out.
TEST(SpellingLanguages, PlainNamesOfTheUsersLocalesInOrderEachOnce) {
  Names names = {"de_CH.UTF-8", "de_CH", "de.UTF-8", "de", "en_GB", "en", "de", "C"};
  EXPECT_EQ(tavo::fw::spelling_languages(names), (Languages{"de_CH", "de", "en_GB", "en"}));
}

TEST(SpellingLanguages, ModifiersAreNoDictionaryName) {
  Names names = {"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"};
  EXPECT_EQ(tavo::fw::spelling_languages(names), (Languages{"sr_RS", "sr"}));
}

// The fallback comes only when no name is left: C and POSIX do not count, even with an encoding
// attached.
TEST(SpellingLanguages, WithoutALanguageAmericanEnglish) {
  for (Names names : {Names{}, Names{"C"}, Names{"POSIX", "C"}, Names{"C.UTF-8", "C"}})
    EXPECT_EQ(tavo::fw::spelling_languages(names), (Languages{"en_US"}));
}

}  // namespace
