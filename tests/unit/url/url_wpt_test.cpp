// The URL Standard's own conformance data (web-platform-tests'
// urltestdata.json), run as one data-driven test: every case, failures and
// successes alike, is parsed and compared attribute by attribute, and every
// mismatch is reported in one message.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace {

using nlohmann::json;
using tavo::url::Url;

// Cases this parser does not pass, each with its reason. The test also fails
// when a listed case starts passing, so that the list never goes stale.
const std::map<std::string, std::string>& known_exceptions() {
  static const std::map<std::string, std::string> list = {};
  return list;
}

json load_cases() {
  std::ifstream in(std::string(TAVO_TESTDATA_DIR) + "/wpt-url/urltestdata.json");
  return json::parse(in);
}

std::string describe(const json& c) {
  std::ostringstream s;
  s << "input " << json(c["input"]).dump() << ", base " << c["base"].dump();
  return s.str();
}

// What went wrong with one case, or "" when it passed.
std::string check(const json& c) {
  const std::string input = c["input"].get<std::string>();
  std::optional<Url> base;
  std::optional<Url> u;
  if (!c["base"].is_null()) base = Url::parse(c["base"].get<std::string>());
  if (c["base"].is_null() || base) u = Url::parse(input, base ? &*base : nullptr);

  if (c.value("failure", false)) {
    if (u) return "expected failure, got " + std::string(u->href());
    return "";
  }
  if (!u) return "expected " + c["href"].get<std::string>() + ", got failure";

  std::string diff;
  const auto compare = [&](const char* name, std::string_view got) {
    if (!c.contains(name)) return;
    const std::string want = c[name].get<std::string>();
    if (got != want)
      diff += std::string(" ") + name + ": want " + json(want).dump() + " got " +
              json(std::string(got)).dump() + ";";
  };
  compare("href", u->href());
  compare("origin", u->origin());
  compare("protocol", u->protocol());
  compare("username", u->username());
  compare("password", u->password());
  compare("host", u->host());
  compare("hostname", u->hostname());
  compare("port", u->port());
  compare("pathname", u->pathname());
  compare("search", u->search());
  compare("hash", u->hash());
  // A serialization must parse back to itself.
  if (diff.empty()) {
    const auto again = Url::parse(u->href());
    if (!again || again->href() != u->href()) diff += " href does not parse back to itself;";
  }
  return diff;
}

TEST(UrlConformance, EveryCaseOfTheStandardsTestDataPasses) {
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  int total = 0, passed = 0, excepted = 0;
  std::string report;
  for (const json& c : cases) {
    if (!c.is_object()) continue;  // comment lines
    ++total;
    const std::string problem = check(c);
    const auto exception = known_exceptions().find(c["input"].get<std::string>());
    if (exception != known_exceptions().end()) {
      ++excepted;
      if (problem.empty()) report += "\n  now passes, remove the exception: " + describe(c);
      continue;
    }
    if (problem.empty())
      ++passed;
    else
      report += "\n  " + describe(c) + ":" + problem;
  }
  EXPECT_EQ(total, 866);
  EXPECT_TRUE(report.empty()) << passed << " of " << total << " cases pass, " << excepted
                              << " excepted; failures:" << report;
}

}  // namespace
