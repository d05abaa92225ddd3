// URL parse throughput.
//
//   tavo-bench-url --prepare DIR URLTESTDATA   writes DIR/wpt.jsonl (the URL
//       Standard's test inputs) and DIR/web.jsonl (a generated corpus of
//       realistic URLs), one JSON array [input, base-or-null] per line
//   tavo-bench-url FILE...                     parses every input of each
//       file and prints "<file> <bytes> <seconds>" for the best of several
//       rounds
//
// The Node.js script beside this file reads the same files and prints the
// same line, so the two parsers see byte-for-byte the same work: the base,
// where there is one, is parsed together with each input, as Node does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "url/url.hpp"

namespace {

using nlohmann::json;

// A missing base is kept apart from an empty one, because measure picks the one- or two-argument
// parse by whether base is set.
struct Case {
  std::string input;
  std::optional<std::string> base;
};

using tavo::bench::Rng;

// One draw of kind picks the host's shape: of its 100 values, 55 give named hosts, 15 loopback
// addresses, 10 IPv6 literals, 10 non-ASCII names and 10 plain hosts with long queries. Every
// choice draws from the same r, so adding or reordering a draw changes the URLs that follow.
std::string generated_url(Rng& r) {
  static const char* const words[] = {
      "news",  "shop", "mail",  "docs",   "api",   "static", "cdn",     "blog",   "forum", "wiki",
      "media", "app",  "login", "search", "video", "images", "support", "status", "dev",   "beta"};
  static const char* const domains[] = {
      "example",  "tavo-office", "northfield", "riverside", "bluebird", "greenway",
      "lakeside", "hilltop",     "redwood",    "sunrise",   "harbor",   "meadow-lane-bakery"};
  static const char* const tlds[] = {"com", "org", "net", "io", "de", "co.uk", "fr", "jp", "test"};
  static const char* const idn[] = {
      "m\u00FCnchen", "b\u00FCcher",     "\u65E5\u672C", "\u043F\u0440\u0438\u043C\u0435\u0440",
      "caf\u00E9",    "\u00F1and\u00FA", "\u4F8B\u3048", "\u03B5\u03BB\u03BB\u03AC\u03B4\u03B1",
      "stra\u00DFe",  "\uD55C\uAD6D"};
  // Some segments make the parser rewrite the path: the space and the accented letter get
  // percent-encoded, and the dot segments are resolved away.
  static const char* const segs[] = {"index.html", "about",     "products", "2024",   "item",
                                     "v1",         "users",     "settings", "a b",    "caf\u00E9",
                                     "%7Euser",    "..",        ".",        "assets", "js",
                                     "app.js",     "style.css", "Image.PNG"};
  static const char* const keys[] = {"q",    "id",   "page",   "utm_source", "ref",
                                     "lang", "sort", "filter", "token",      "session"};
  std::string u;
  const std::size_t kind = r.below(100);
  if (kind < 55) {
    u = r.below(4) == 0 ? "http://" : "https://";
    if (r.below(2)) u.append(r.pick(words)).push_back('.');
    u.append(r.pick(domains)).push_back('.');
    u.append(r.pick(tlds));
    if (r.below(10) == 0) u.append(":8443");
  } else if (kind < 70) {
    static const char* const hosts[] = {
        "http://127.0.0.1:", "http://localhost:", "http://127.0.0.1:",
        "ws://127.0.0.1:",   "http://LOCALHOST:", "http://0x7f.1:"};
    u = r.pick(hosts);
    // Ports run from 1024 to 61023, so none is a scheme's default that the parser would drop.
    u.append(std::to_string(1024 + r.below(60000)));
  } else if (kind < 80) {
    static const char* const v6[] = {"[::1]",
                                     "[2001:db8::1]",
                                     "[2001:DB8:0:0:8:800:200C:417A]",
                                     "[fe80::1ff:fe23:4567:890a]",
                                     "[::ffff:192.0.2.128]",
                                     "[2001:db8:85a3:0:0:8a2e:370:7334]"};
    u = r.below(2) ? "http://" : "https://";
    u.append(r.pick(v6));
    if (r.below(2)) u.append(":").append(std::to_string(1 + r.below(65535)));
  } else if (kind < 90) {
    u = "https://";
    if (r.below(2)) u.append("www.");
    // These labels send the host through IDNA: "münchen" has to come out as "xn--mnchen-3ya".
    u.append(r.pick(idn)).push_back('.');
    u.append(r.pick(tlds));
  } else {
    u = "https://";
    u.append(r.pick(words)).append(".").append(r.pick(domains)).append(".com");
  }
  const std::size_t depth = r.below(5);
  for (std::size_t i = 0; i < depth; ++i) u.append("/").append(r.pick(segs));
  // Half of the URLs without a path end at the host, where the parser supplies the slash itself.
  if (depth == 0 && r.below(2)) u.push_back('/');
  // Long queries are a tenth of the corpus; short ones are common.
  const std::size_t params = kind >= 90 ? 20 + r.below(30) : r.below(4);
  for (std::size_t i = 0; i < params; ++i) {
    u.push_back(i == 0 ? '?' : '&');
    u.append(r.pick(keys)).push_back('=');
    const std::size_t len = 4 + r.below(24);
    for (std::size_t k = 0; k < len; ++k) {
      // 26 values give letters, 10 give digits (30 gives '4') and four give special cases. The raw
      // space, the accented letter and the apostrophe must be encoded in an http query, while
      // "%20" passes through unchanged.
      const std::size_t c = r.below(40);
      if (c < 26)
        u.push_back(static_cast<char>('a' + c));
      else if (c < 36)
        u.push_back(static_cast<char>('0' + c - 26));
      else if (c == 36)
        u.append("%20");
      else if (c == 37)
        u.push_back(' ');
      else if (c == 38)
        u.append("\u00E9");
      else
        u.push_back('\'');
    }
  }
  if (r.below(8) == 0) u.append("#section-").append(std::to_string(r.below(100)));
  return u;
}

std::vector<Case> read_cases(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const json j = json::parse(line);
    Case c{j[0].get<std::string>(), std::nullopt};
    if (!j[1].is_null()) c.base = j[1].get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

void write_cases(const std::string& path, const std::vector<Case>& cases) {
  std::ofstream out(path);
  for (const auto& c : cases) {
    const json j = json::array({c.input, c.base ? json(*c.base) : json(nullptr)});
    // Indent -1 keeps each array on one line, and line breaks inside an input are escaped, which
    // read_cases relies on. Invalid UTF-8 becomes U+FFFD; the default handler would throw.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
}

int prepare(const std::string& dir, const std::string& wpt_json) {
  std::ifstream in(wpt_json);
  const json data = json::parse(in);
  std::vector<Case> wpt;
  for (const auto& c : data) {
    // The test data mixes plain strings, used as remarks, with the case objects.
    if (!c.is_object()) continue;
    // The expected result is not read, so inputs that must fail to parse stay in the corpus too.
    Case k{c["input"].get<std::string>(), std::nullopt};
    if (!c["base"].is_null()) k.base = c["base"].get<std::string>();
    wpt.push_back(std::move(k));
  }
  write_cases(dir + "/wpt.jsonl", wpt);
  Rng r;
  std::vector<Case> web;
  for (int i = 0; i < 100000; ++i) web.push_back({generated_url(r), std::nullopt});
  write_cases(dir + "/web.jsonl", web);
  return 0;
}

// The file is read and decoded before any clock starts, so JSON work stays out of the figure.
int measure(const std::string& path) {
  const std::vector<Case> cases = read_cases(path);
  std::size_t bytes = 0;
  // Only inputs count towards the bytes; a base is parsed in the timed loop but not added here.
  for (const auto& c : cases) bytes += c.input.size();
  // Repeat each round until it lasts long enough to time, and keep the best.
  std::size_t reps = 1;
  double best = 1e30;
  std::size_t sink = 0;
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < reps; ++k) {
      for (const auto& c : cases) {
        const auto u =
            c.base ? tavo::url::Url::parse(c.input, *c.base) : tavo::url::Url::parse(c.input);
        // Using every result keeps the optimiser from dropping the parse; a failed parse adds 1.
        sink += u ? u->href().size() : 1;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A short round is discarded and rerun with twice the passes: if one pass takes 0.03 s, reps
    // goes 1, 2, 4, 8 and the 0.24 s round is the first kept. After three kept rounds reps stays
    // fixed.
    if (s < 0.2 && round < 3) {
      reps *= 2;
      --round;
      continue;
    }
    // Dividing by reps gives the time of one pass, so rounds of different length compare: 0.24 s
    // over 8 passes counts as 0.03 s.
    best = std::min(best, s / static_cast<double>(reps));
  }
  // The extra last field makes sink observable output.
  std::printf("%s %zu %.9f %zu\n", path.c_str(), bytes, best, sink % 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--prepare") return prepare(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: tavo-bench-url --prepare DIR URLTESTDATA | tavo-bench-url FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) measure(argv[i]);
  return 0;
}
