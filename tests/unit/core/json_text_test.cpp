// The fast JSON text writer agrees with nlohmann-json's own compact dump.

#include "framework/core/text/json_text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// nlohmann's compact text with the two line separators escaped, which is
// what the fast writer promises.
std::string reference(const nlohmann::json& v) {
  std::string d = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d.compare(i, 3, "\xE2\x80\xA8") == 0 || d.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += d[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += d[i];
    }
  }
  return out;
}

TEST(JsonText, MatchesTheLibrarysDumpForValues) {
  nlohmann::json v = {{"b", {1, 2.5, -3, true, nullptr}},
                      {"a", "quote \" slash \\ tab \t nul " + std::string(1, '\0')},
                      {"c", {{"nested", "\u00e9\u2028\u2029 \U0001F600 \x7f"}}}};
  EXPECT_EQ(tavo::fw::to_json_text(v), reference(v));
}

TEST(JsonText, MatchesTheLibraryOnRandomBytes) {
  // Random bytes drawn to hit every class: ASCII, controls, the escapes,
  // lead and continuation bytes, so that invalid sequences of every shape
  // are replaced exactly as the library replaces them.
  std::mt19937 rng(7);
  const std::string alphabet =
      "ab\"\\\n\x01\x1f\x7f\x80\xbf\xc0\xc2\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff\xa0\x9f\x90\xa8";
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    auto len = rng() % 12;
    for (decltype(len) i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    std::string hex;
    for (unsigned char c : s) hex += std::to_string(c) + " ";
    ASSERT_EQ(tavo::fw::to_json_text(s), reference(s)) << hex;
  }
}

TEST(JsonText, FindsEachSpecialByteAtEveryPlaceInALongRun) {
  // Plain text is passed over a word at a time, so a byte that needs an
  // escape or a check must be found wherever it falls in the word.
  const std::string specials[] = {"\"",   "\\",       std::string(1, '\0'), "\x1f", "\n",
                                  "\x7f", "\xc3\xa9", "\xe2\x80\xa8",       "\xff", " "};
  for (const auto& special : specials)
    for (std::size_t at = 0; at < 24; ++at) {
      std::string s = std::string(at, 'a') + special + std::string(30, 'z');
      ASSERT_EQ(tavo::fw::to_json_text(s), reference(s)) << at;
    }
}

}  // namespace
