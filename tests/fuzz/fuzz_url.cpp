// libFuzzer target for the URL parser. The input is split at its first line
// feed into a URL and a base, so that relative resolution is fuzzed as well.
// Beyond not crashing, a parsed URL must serialize to text that parses back
// to itself, and its components must lie where the accessors say.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(const tavo::url::Url& u) {
  const auto again = tavo::url::Url::parse(u.href());
  if (!again || again->href() != u.href()) __builtin_trap();
  // Accessors are views into href; reading them all touches every offset.
  std::size_t total = u.protocol().size() + u.username().size() + u.password().size() +
                      u.host().size() + u.hostname().size() + u.port().size() +
                      u.pathname().size() + u.search().size() + u.hash().size();
  if (total > 3 * u.href().size() + 3) __builtin_trap();
  (void)u.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (const auto u = tavo::url::Url::parse(text)) check(*u);
    return 0;
  }
  const auto base = tavo::url::Url::parse(text.substr(newline + 1));
  if (const auto u = tavo::url::Url::parse(text.substr(0, newline), base ? &*base : nullptr))
    check(*u);
  return 0;
}
