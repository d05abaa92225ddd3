#include "url/address.hpp"

#include <string>

#include "url/utf8.hpp"

namespace tavo::browser {

namespace {

// The byte range of `s` that is left once white space is taken off both ends,
// and whether any white space remains inside it.
struct Trimmed {
  std::string_view text;
  bool inner_space = false;
};

Trimmed trim(std::string_view s) {
  std::size_t i = 0;
  std::size_t first = std::string_view::npos, last_end = 0;
  bool space_after_first = false;
  std::size_t pending_space = 0;  // white space seen since the last other code point
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = url::utf8::next(s, i);
    if (url::utf8::is_white_space(cp)) {
      ++pending_space;
      continue;
    }
    if (first == std::string_view::npos)
      first = at;
    else if (pending_space > 0)
      space_after_first = true;
    pending_space = 0;
    last_end = i;
  }
  if (first == std::string_view::npos) return {};
  return {s.substr(first, last_end - first), space_after_first};
}

}  // namespace

std::optional<url::Url> address(std::string_view typed) {
  const Trimmed t = trim(typed);
  if (t.text.empty() || t.inner_space) return std::nullopt;
  const std::string_view text = t.text;
  std::string candidate;
  if (text.find("://") != std::string_view::npos) {
    candidate = text;
  } else if (text.starts_with("localhost") || text.starts_with("127.") ||
             text.starts_with("[::1]")) {
    candidate = "http://";
    candidate += text;
  } else {
    candidate = "https://";
    candidate += text;
  }
  auto u = url::Url::parse(candidate);
  if (!u) return std::nullopt;
  if (u->scheme() != "http" && u->scheme() != "https") return std::nullopt;
  return u;
}

bool web(const url::Url& u) noexcept {
  const std::string_view s = u.scheme();
  return s == "http" || s == "https" || s == "about" || s == "blob" || s == "data";
}

}  // namespace tavo::browser
