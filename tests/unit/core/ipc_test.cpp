// The reading of URL and label patterns and of command arguments, and the
// one answer of a responder.

#include "framework/core/ipc/ipc.hpp"

#include <gtest/gtest.h>

using tavo::fw::Invoke;
using tavo::fw::Responder;
using tavo::fw::UrlPattern;
namespace args = tavo::fw::args;

namespace {

// The host has to match as written, while a port of * takes whatever port the origin has: [::1]:*
// accepts port 3000 on [::1] but not on 127.0.0.1. A fixed port accepts only itself, so 8080
// refuses 8081.
TEST(UrlPatterns, OnlyUsableFormsParse) {
  EXPECT_TRUE(UrlPattern::parse("http://127.0.0.1:*/*"));
  EXPECT_TRUE(UrlPattern::parse("https://[::1]:8080/*"));
  EXPECT_FALSE(UrlPattern::parse("http://127.0.0.1:*/app/*"));  // an Origin has no path
  // The scheme cannot be a wildcard, and in the next case it cannot be left out.
  EXPECT_FALSE(UrlPattern::parse("*://127.0.0.1/*"));
  EXPECT_FALSE(UrlPattern::parse("127.0.0.1:*"));
  auto ipv6 = UrlPattern::parse("http://[::1]:*/*");
  ASSERT_TRUE(ipv6);
  EXPECT_TRUE(ipv6->matches_origin("http://[::1]:3000"));
  EXPECT_FALSE(ipv6->matches_origin("http://127.0.0.1:3000"));
  auto fixed = UrlPattern::parse("http://127.0.0.1:8080/*");
  EXPECT_TRUE(fixed->matches_origin("http://127.0.0.1:8080"));
  EXPECT_FALSE(fixed->matches_origin("http://127.0.0.1:8081"));
}

// A pattern must cover the whole label, so main does not match main2. In p*-*-1 the first star
// takes "v" and the second "ab"; pv-*-2 fails because the label ends in 1.
TEST(LabelPatterns, Glob) {
  EXPECT_TRUE(tavo::fw::label_matches("main", "main"));
  EXPECT_FALSE(tavo::fw::label_matches("main", "main2"));
  EXPECT_TRUE(tavo::fw::label_matches("pv-*", "pv-ab-1"));
  EXPECT_TRUE(tavo::fw::label_matches("*-1", "pv-ab-1"));
  EXPECT_TRUE(tavo::fw::label_matches("p*-*-1", "pv-ab-1"));
  EXPECT_FALSE(tavo::fw::label_matches("pv-*-2", "pv-ab-1"));
}

// The json must be well formed, since nlohmann's parse throws otherwise. The responder's callback
// drops the answer: the argument tests look only at what the readers return.
Invoke call_with(const char* json) {
  return Invoke{"browser_close_tab", nlohmann::json::parse(json), "main", "tavo://localhost",
                Responder([](bool, std::string) {})};
}

struct WholeCase {
  const char* name;
  const char* args;
  bool ok;
  // Compared only when ok is true; the refused rows just fill it with 0.
  std::uint32_t value;
};

class WholeNumbers : public testing::TestWithParam<WholeCase> {};

TEST_P(WholeNumbers, AreNonNegativeIntegersThatFitIn32Bits) {
  auto call = call_with(GetParam().args);
  auto got = args::whole(call, "tab");
  ASSERT_EQ(got.has_value(), GetParam().ok);
  if (got) {
    EXPECT_EQ(*got, GetParam().value);
  } else {
    // A refusal must name both the quoted argument and the command it was given to.
    EXPECT_NE(got.error().text.find("\"tab\""), std::string::npos);
    EXPECT_NE(got.error().text.find("browser_close_tab"), std::string::npos);
  }
}

// 4294967295 is 2^32 - 1, the largest value that fits; one more must be refused, not wrapped to 0.
// nlohmann parses 2.0 as a floating-point number, so it is refused although its value is whole.
INSTANTIATE_TEST_SUITE_P(Cases, WholeNumbers,
                         testing::Values(WholeCase{"zero", R"({"tab":0})", true, 0},
                                         WholeCase{"max", R"({"tab":4294967295})", true,
                                                   4294967295u},
                                         WholeCase{"too_big", R"({"tab":4294967296})", false, 0},
                                         WholeCase{"negative", R"({"tab":-1})", false, 0},
                                         WholeCase{"fraction", R"({"tab":1.5})", false, 0},
                                         WholeCase{"written_as_float", R"({"tab":2.0})", false, 0},
                                         WholeCase{"text", R"({"tab":"2"})", false, 0},
                                         WholeCase{"missing", R"({})", false, 0},
                                         WholeCase{"null", R"({"tab":null})", false, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Arguments, OptionalOnesMayBeAbsentOrNull) {
  auto absent = call_with("{}");
  auto null = call_with(R"({"tab":null,"newTab":null,"url":null})");
  for (auto* c : {&absent, &null}) {
    // The star opens the reader's result, which must be a success; the optional inside it is then
    // empty.
    EXPECT_EQ(*args::optional_whole(*c, "tab"), std::nullopt);
    EXPECT_EQ(*args::optional_boolean(*c, "newTab"), std::nullopt);
    EXPECT_EQ(*args::optional_text(*c, "url"), std::nullopt);
  }
  // A value that is present with the wrong type is an error, not the same as an absent one.
  auto wrong = call_with(R"({"newTab":1,"url":5,"x":"1"})");
  EXPECT_FALSE(args::optional_boolean(wrong, "newTab"));
  EXPECT_FALSE(args::optional_text(wrong, "url"));
  EXPECT_FALSE(args::number(wrong, "x"));
  auto good = call_with(R"({"x":-12.5,"project":"p"})");
  EXPECT_EQ(*args::number(good, "x"), -12.5);
  EXPECT_EQ(*args::text(good, "project"), "p");
}

TEST(Responder, AnswersExactlyOnce) {
  std::vector<std::pair<bool, std::string>> got;
  {
    // The inner block destroys the responder before the count is checked, so an extra answer from
    // its destructor would show up too.
    Responder r([&](bool ok, std::string body) { got.emplace_back(ok, body); });
    // nlohmann's default object keeps its keys sorted, so "a" comes before "b" in the expected
    // text.
    r.resolve({{"b", 1}, {"a", true}});
    r.reject("late");
    r.resolve(nullptr);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string(R"({"a":true,"b":1})")));

  // A string answer is the same JSON text as the value's, and still only once.
  got.clear();
  {
    Responder r([&](bool ok, std::string body) { got.emplace_back(ok, body); });
    // The byte FF is never valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
    r.resolve_string("a\"b\n\xff");
    r.resolve_string("again");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("\"a\\\"b\\n\xEF\xBF\xBD\"")));

  got.clear();
  {
    // Destroyed unanswered, the responder must still report a failure, so the caller is not left
    // waiting.
    Responder dropped([&](bool ok, std::string body) { got.emplace_back(ok, body); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
}

}  // namespace
