// What the parser does beyond the URL Standard's own test data: the libidn2
// glue, bytes that are not UTF-8, and the accessors that the URL API does not
// have.

#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace {

using tavo::url::HostKind;
using tavo::url::Url;

std::string href_of(std::string_view input) {
  const auto u = Url::parse(input);
  return u ? std::string(u->href()) : "failure";
}

struct HostCase {
  const char* name;
  const char* input;
  const char* want;
};

class IdnaHost : public testing::TestWithParam<HostCase> {};

TEST_P(IdnaHost, Parses) { EXPECT_EQ(href_of(GetParam().input), GetParam().want); }

const HostCase idna_cases[] = {
    // The URL Standard turns the DNS hyphen rules off; libidn2 has them on.
    {"LeadingHyphenBeforeUnicode", "http://-\u00F1.test/", "http://xn----rga.test/"},
    {"TrailingHyphenAfterUnicode", "http://\u00F1-.test/", "http://xn----qga.test/"},
    {"DoubleHyphenInThirdPlace", "http://ab--\u00F1.test/", "http://xn--ab---jqa.test/"},
    {"HyphenedLabelMappingToAscii", "http://-\uFF41.test/", "http://-a.test/"},
    {"AsciiHyphensNeedNoLibrary", "http://-a-.b--c.test/", "http://-a-.b--c.test/"},
    // Symbols that UTS #46 allows and IDNA2008 does not.
    {"Symbol", "http://\u2603.test/", "http://xn--n3h.test/"},
    {"Emoji", "http://\U0001F4A9.test/", "http://xn--ls8h.test/"},
    // Deviation characters are kept (nontransitional processing).
    {"SharpS", "http://fa\u00DF.test/", "http://xn--fa-hia.test/"},
    {"FinalSigma", "http://\u03C2.test/", "http://xn--3xa.test/"},
    {"JoinerWithoutContext", "http://a\u200Db.test/", "failure"},
    // The Bidi rule still holds for right-to-left labels.
    {"RightToLeftWithLatin", "http://\u0628b.test/", "failure"},
    {"RightToLeftWithDigit", "http://\u06281.test/", "http://xn--1-0mc.test/"},
    // Mapping, including the full stops that UTS #46 treats as dots.
    {"FullwidthAndIdeographicStop", "http://\uFF21\uFF22\u3002test/", "http://ab.test/"},
    {"UpperCaseUnicode", "http://\u00D1A.test/", "http://xn--a-qga.test/"},
    {"FullwidthDigitsMakeIpv4", "http://\uFF11\uFF12\uFF17.0.0.1/", "http://127.0.0.1/"},
    {"IgnoredOnlyIsEmpty", "http://\u00AD/", "failure"},
    // ASCII labels that claim to be Punycode are checked, and kept lower-cased.
    {"ValidALabel", "http://XN--N3H.test/", "http://xn--n3h.test/"},
    {"ALabelOfAscii", "http://xn--ab-.test/", "failure"},
    {"ALabelNotMapped", "http://xn--pokxncvks.test/", "failure"},
    {"PercentEncodedUnicode", "http://%C3%B1.test/", "http://xn--ida.test/"},
    {"PercentEncodedNonUtf8", "http://%FF.test/", "failure"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdnaHost, testing::ValuesIn(idna_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(UrlInput, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // One U+FFFD (EF BF BD) per maximal invalid sequence, as a browser decodes.
  EXPECT_EQ(href_of("http://h/\xFF\xE2\x82?\xC0#\xED\xA0\x80"),
            "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(href_of("sc://\xF0\x9F/"), "sc://%EF%BF%BD/");
  EXPECT_EQ(href_of("http://\xF0\x9F/"), "failure");
}

TEST(UrlInput, TabsInsideAMultiByteSequenceDoNotJoinIt) {
  // The input is decoded before tabs are removed, so the halves stay apart.
  EXPECT_EQ(href_of("sc:\xC3\t\xB1"), "sc:%EF%BF%BD%EF%BF%BD");
}

TEST(UrlAccessors, TellANullQueryAndFragmentFromEmptyOnes) {
  const auto a = Url::parse("http://h/p?#");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->search(), "");
  EXPECT_EQ(a->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(a->fragment(), std::optional<std::string_view>(""));
  const auto b = Url::parse("http://h/p");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->query());
  EXPECT_FALSE(b->fragment());
}

TEST(UrlAccessors, ReportHostKindsAndPorts) {
  const std::tuple<const char*, HostKind, std::optional<std::uint16_t>> cases[] = {
      {"http://a.test:8080/", HostKind::domain, 8080},
      {"http://a.test:80/", HostKind::domain, std::nullopt},
      {"http://0x7f.1/", HostKind::ipv4, std::nullopt},
      {"ws://[::1]:0/", HostKind::ipv6, 0},
      {"sc://h%C3%B1:1/", HostKind::opaque, 1},
      {"file:///tmp", HostKind::empty, std::nullopt},
      {"sc:///p", HostKind::empty, std::nullopt},
      {"mailto:a@b", HostKind::none, std::nullopt},
  };
  for (const auto& [text, kind, port] : cases) {
    const auto u = Url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->host_kind(), kind) << text;
    EXPECT_EQ(u->port_number(), port) << text;
  }
}

TEST(UrlAccessors, ViewsSurviveCopiesAndMoves) {
  auto u = Url::parse("https://user:pw@h.test:444/a/b?q#f");
  ASSERT_TRUE(u);
  const Url copy = *u;
  const Url moved = std::move(*u);
  for (const Url* v : {&copy, &moved}) {
    EXPECT_EQ(v->username(), "user");
    EXPECT_EQ(v->password(), "pw");
    EXPECT_EQ(v->host(), "h.test:444");
    EXPECT_EQ(v->pathname(), "/a/b");
    EXPECT_EQ(v->origin(), "https://h.test:444");
  }
}

TEST(UrlParse, FailsWhenTheBaseTextDoesNotParse) {
  EXPECT_FALSE(Url::parse("a", "not a base"));
  EXPECT_EQ(Url::parse("../c?x", "http://h/a/b/")->href(), "http://h/a/c?x");
}

}  // namespace
