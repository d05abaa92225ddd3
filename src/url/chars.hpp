#pragma once
// Byte classes of the URL Standard as lookup tables, so that every hot loop
// of the parser tests a byte with one load and one mask. Bytes from 0x80 up
// are the parts of UTF-8 sequences; every percent-encode set contains them,
// which is how UTF-8 percent-encoding of a code point falls out of encoding
// its bytes one by one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::url::chars {

enum : std::uint16_t {
  c0_set = 1 << 0,             // the C0 control percent-encode set
  fragment_set = 1 << 1,       // the fragment percent-encode set
  query_set = 1 << 2,          // the query percent-encode set
  special_query_set = 1 << 3,  // the special-query percent-encode set
  path_set = 1 << 4,           // the path percent-encode set
  userinfo_set = 1 << 5,       // the userinfo percent-encode set
  forbidden_host = 1 << 6,     // forbidden host code points
  forbidden_domain = 1 << 7,   // forbidden domain code points
  scheme_char = 1 << 8,        // ASCII alphanumeric, "+", "-", "."
  hex_digit = 1 << 9,
};

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint16_t v = 0;
    const bool c0 = c < 0x20 || c > 0x7E;
    if (c0) v |= c0_set;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (fragment) v |= fragment_set;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (query) v |= query_set;
    if (query || c == '\'') v |= special_query_set;
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (path) v |= path_set;
    if (path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
        (c >= '[' && c <= '^') || c == '|')
      v |= userinfo_set;
    const bool host = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' ||
                      c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
                      c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    if (host) v |= forbidden_host;
    if (host || c < 0x20 || c == '%' || c == 0x7F) v |= forbidden_domain;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit || c == '+' || c == '-' || c == '.') v |= scheme_char;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= hex_digit;
    t[c] = v;
  }
  return t;
}

inline constexpr std::array<std::uint16_t, 256> table = make_table();

inline bool is(unsigned char c, std::uint16_t cls) { return (table[c] & cls) != 0; }
inline bool is_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline unsigned char to_lower(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}
inline int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Appends `in` to `out`, percent-encoding every byte of the class `set`.
// Runs of bytes that need no encoding are appended in one go.
inline void append_encoded(std::string& out, std::string_view in, std::uint16_t set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !is(static_cast<unsigned char>(*p), set)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char enc[3] = {'%', hex[c >> 4], hex[c & 15]};
    out.append(enc, 3);
  }
}

// Appends the decimal digits of `v`, without leading zeros: how a port and
// each number of an IPv4 address are serialized.
inline void append_decimal(std::string& out, std::uint32_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Whether `s` is a Windows drive letter: an ASCII letter and ':' or '|'.
inline bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
inline bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// Whether `s` starts with a Windows drive letter, as the URL Standard defines it.
inline bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace tavo::url::chars
