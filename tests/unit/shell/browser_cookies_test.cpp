// Which cookies `browser_forget` deletes, and how cookies are shown to the page.

#include <gtest/gtest.h>

#include "shell/browser/commands.hpp"

namespace tavo::browser {
namespace {

TEST(NormaliseHost, TrimsSpaceAndDotsAndLowersAscii) {
  EXPECT_EQ(normalise_host(" .Shop.TEST "), "shop.test");
  // Trimming covers Unicode white space, here U+3000 in front and U+00A0 at the end, and the
  // leading dots go only once the space before them is gone.
  EXPECT_EQ(normalise_host("\u3000..A.b\u00A0\t"), "a.b");
  EXPECT_EQ(normalise_host("\xC3\x89"
                           "COLE.Test"),
            "\xC3\x89"
            "cole.test");  // only ASCII is lowered
  EXPECT_EQ(normalise_host("  "), "");
}

TEST(CookieOf, MatchesTheHostItsSubdomainsAndItsParents) {
  // The host is normalised once, up front; the domains below go in raw, so cookie_of has to cope
  // with their capitals and leading dots itself.
  const std::string host = normalise_host(" .Shop.TEST ");
  struct Case {
    const char* domain;
    bool belongs;
  } cases[] = {
      {"shop.test", true},    {".shop.test", true},  {"a.shop.test", true},  {"test", true},
      {"SHOP.Test", true},    {"..shop.test", true}, {"myshop.test", false}, {"hop.test", false},
      {"shop.test.x", false}, {"", false},           {"...", false},         {"est", false},
  };
  // A match must fall on a whole label: "a.shop.test" and the parent "test" belong, while
  // "myshop.test" and "hop.test" share only letters with the host. A domain with nothing left
  // after its dots matches no host.
  for (const Case& c : cases) EXPECT_EQ(cookie_of(c.domain, host), c.belongs) << c.domain;
}

TEST(CookieJson, HasTheDocumentedKeysInByteOrder) {
  fw::Cookie c;
  c.name = "sid";
  c.value = "a%20b";
  c.domain = ".shop.test";
  c.path = "/";
  c.secure = true;
  c.http_only = true;
  c.same_site = fw::SameSite::lax;
  c.expires = 1700000000;
  // The value goes out as stored, with "%20" not decoded, while the domain loses its leading dot.
  EXPECT_EQ(cookie_json(c).dump(),
            R"({"domain":"shop.test","expires":1700000000,"httpOnly":true,"name":"sid",)"
            R"("path":"/","sameSite":"Lax","secure":true,"value":"a%20b"})");
  // Unset fields keep their keys: expiry, path and policy become null, but an unset value is an
  // empty string.
  fw::Cookie bare;
  bare.name = "n";
  bare.domain = "..x.test";  // only one dot goes
  EXPECT_EQ(cookie_json(bare).dump(),
            R"({"domain":".x.test","expires":null,"httpOnly":false,"name":"n","path":null,)"
            R"("sameSite":null,"secure":false,"value":""})");
  for (auto [policy, text] :
       {std::pair{fw::SameSite::strict, "Strict"}, std::pair{fw::SameSite::none, "None"}}) {
    bare.same_site = policy;
    EXPECT_EQ(cookie_json(bare)["sameSite"], text);
  }
}

}  // namespace
}  // namespace tavo::browser
