#pragma once
// UTF-8 decoding as the Encoding Standard defines it: every maximal invalid
// subsequence becomes one U+FFFD. The URL parser works on bytes and relies on
// its input being valid UTF-8, so invalid input is first rewritten with
// `append_sanitized`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavo::url::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it (past the maximal
// invalid subsequence, for invalid input, which decodes as U+FFFD).
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i++);
  if (c < 0x80) return c;
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return replacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size() || b(i) < lo || b(i) > hi) return replacement;
    cp = (cp << 6) | (b(i++) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

// The index of the first byte from 0x80 up at or after `i`, or s.size().
// Since most text is ASCII, 32 bytes are tested at a time, then 8, and the
// last few bytes of a long enough text in one word that ends with it.
inline std::size_t skip_ascii(std::string_view s, std::size_t i) {
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const char* p = s.data();
  std::uint64_t w[4];
  while (i + 32 <= s.size()) {
    std::memcpy(w, p + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & high) != 0) break;
    i += 32;
  }
  while (i + 8 <= s.size()) {
    std::memcpy(w, p + i, 8);
    if ((w[0] & high) != 0) break;
    i += 8;
  }
  // Fewer than eight bytes are left only when none of those before was high,
  // so the word that ends the text covers exactly what is still unknown.
  if (i < s.size() && i + 8 > s.size() && s.size() >= 8) {
    std::memcpy(w, p + s.size() - 8, 8);
    if ((w[0] & high) == 0) return s.size();
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Unicode's White_Space property: the complete list of its code points in the
// Unicode Character Database (PropList.txt), unchanged since Unicode 6.3.
inline bool is_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether the code point that `next` returned at [at, i) is a real one, not
// the replacement for an invalid subsequence (a genuine U+FFFD is three bytes).
inline bool decoded_ok(std::string_view s, std::size_t at, std::size_t i, char32_t cp) {
  return cp != replacement || (i - at == 3 && s.compare(at, 3, "\xEF\xBF\xBD") == 0);
}

inline bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = skip_ascii(s, i);
      continue;
    }
    const std::size_t at = i;
    if (!decoded_ok(s, at, i, next(s, i))) return false;
  }
  return true;
}

// `s` without the White_Space characters at either end. Invalid bytes are
// not white space and stay.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (is_white_space(next(s, i))) continue;
    if (first == s.size()) first = at;
    last = i;
  }
  return first < last ? s.substr(first, last - first) : std::string_view();
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends `s` to `out` with every invalid subsequence replaced by U+FFFD.
inline void append_sanitized(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const std::size_t end = skip_ascii(s, i);
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const std::size_t at = i;
    const char32_t cp = next(s, i);
    if (decoded_ok(s, at, i, cp))
      out.append(s.data() + at, i - at);
    else
      append(out, replacement);
  }
}

}  // namespace tavo::url::utf8
