// The embedded browser's address rules: what typed text becomes, and which
// schemes tab views may load.

#include <gtest/gtest.h>

#include <string>

#include "url/address.hpp"
#include "url/url.hpp"

namespace {

using tavo::browser::address;
using tavo::browser::web;
using tavo::url::Url;

// Checks two rules of the embedded browser: address, which turns typed text into a URL or nothing,
// and web, which says whether an already parsed URL has a scheme that tabs may load. A table pins
// exact results for address, and two further tests cover its schemes and invalid UTF-8. The two
// rules differ: about:blank is refused as typed text but accepted by web.
struct AddressCase {
  const char* name;
  const char* typed;
  const char* want;  // the href, or "" for none
};

class Address : public testing::TestWithParam<AddressCase> {};

TEST_P(Address, GivesTheDocumentedResult) {
  const auto u = address(GetParam().typed);
  // No result and "" compare equal here, which is unambiguous because a parsed URL's href is never
  // empty.
  EXPECT_EQ(u ? std::string(u->href()) : std::string(), GetParam().want);
}

const AddressCase address_cases[] = {
    {"BareDomainGetsHttps", "example.test", "https://example.test/"},
    {"LocalhostGetsHttp", "localhost:5173/app", "http://localhost:5173/app"},
    {"PlainLocalhost", "localhost", "http://localhost/"},
    {"LoopbackIpv4GetsHttp", "127.0.0.1:8080", "http://127.0.0.1:8080/"},
    {"LoopbackIpv6GetsHttp", "[::1]:8080", "http://[::1]:8080/"},
    {"LocalhostPrefixIsCaseSensitive", "Localhost:3000", "https://localhost:3000/"},
    {"SchemeAndHostAreLowerCased", "HTTP://Example.test", "http://example.test/"},
    {"SpacesAroundAreTrimmed", "  example.test \t\n", "https://example.test/"},
    {"UnicodeSpacesAroundAreTrimmed", "\u3000\u00A0example.test\u2029", "https://example.test/"},
    {"InnerSpaceRefuses", "exam ple.test", ""},
    {"InnerNoBreakSpaceRefuses", "exam\u00A0ple.test", ""},
    {"InnerIdeographicSpaceRefuses", "exam\u3000ple.test", ""},
    {"InnerNextLineRefuses", "exam\u0085ple.test", ""},
    {"ZeroWidthSpaceIsNotWhiteSpace", "exam\u200Bple.test", "https://example.test/"},
    {"ShortOfLocalhostGetsHttps", "localhos", "https://localhos/"},
    {"FtpRefused", "ftp://files.test", ""},
    {"FileRefused", "file:///tmp/a", ""},
    {"AboutBlankRefused", "about:blank", ""},
    {"MailtoRefused", "mailto:someone", ""},
    {"JavascriptWithSlashesRefused", "javascript://x", ""},
    {"EmptyRefused", "", ""},
    {"OnlySpaceRefused", " \u3000 ", ""},
    {"UnparsableRefused", "https://exa mple", ""},
    {"BadHostRefused", "exa<mple.test", ""},
    {"IdnGoesToPunycode", "b\u00FCcher.test", "https://xn--bcher-kva.test/"},
};

INSTANTIATE_TEST_SUITE_P(Examples, Address, testing::ValuesIn(address_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Address, NeverYieldsASchemeOtherThanHttpOrHttps) {
  const char* inputs[] = {
      "data:text/html,x",      "blob:https://a/b",  "ws://a",  "wss://a", "x://y",
      "view-source:https://a", "chrome://settings", "a:b://c", "://x"};
  for (const char* in : inputs) {
    const auto u = address(in);
    // Refusing an input also passes; only a result with another scheme fails.
    if (u) {
      EXPECT_TRUE(u->scheme() == "http" || u->scheme() == "https") << in << " gave " << u->href();
    }
  }
}

TEST(Address, InvalidUtf8IsNeitherSpaceNorAnAddress) {
  // A stray byte decodes as U+FFFD, which is not white space, and then
  // fails as a host code point.
  EXPECT_FALSE(address("exa\xFFmple.test"));
  // C2 is the lead byte of U+00A0 and U+0085, both white space, but without its second byte it is
  // neither.
  EXPECT_FALSE(address("\xC2"));
}

TEST(Web, AcceptsExactlyTheWebSchemes) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a/", true},          {"https://a/", true},          {"about:blank", true},
      {"blob:https://a/1", true},   {"data:text/plain,x", true},   {"file:///tmp", false},
      {"mailto:a@b", false},        {"javascript:void(0)", false}, {"tel:123", false},
      {"tavo://localhost/", false}, {"HTTPS://A/", true},          {"ws://a/", false},
  };
  for (const auto& [text, want] : cases) {
    const auto u = Url::parse(text);
    // Each text must parse, refused ones included, so that a false comes from web and not from the
    // parser.
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(web(*u), want) << text;
  }
}

}  // namespace
