#include "framework/core/text/json_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "url/utf8.hpp"

namespace tavo::fw {

namespace {

// 0: copied as it is; 1: needs an escape; 2: starts a multi-byte character.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Whether any of the eight bytes of `w` is one that the loop below must look
// at: a control character, a quote, a backslash or a byte of a multi-byte
// character. `(x - 0x01..) & ~x & 0x80..` is not zero exactly when some byte
// of x is zero, and with 0x20 in place of 0x01, when some byte is below 0x20.
constexpr bool needs_look(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  const std::uint64_t quotes = (quote - ones) & ~quote, slashes = (slash - ones) & ~slash;
  return ((control | quotes | slashes | w) & high) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0, run = 0;  // [run, i) is copied in one piece
  while (i < n) {
    // Long runs of plain text, such as a picture's base64, are passed over
    // eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!needs_look(w)) {
        i += 8;
        continue;
      }
    }
    std::uint8_t k = kClass[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (k == 1) {
      escape(out, p[i]);
      run = ++i;
      continue;
    }
    // One U+FFFD for each maximal invalid subsequence, as decoders do.
    const std::size_t at = i;
    const char32_t cp = url::utf8::next(text, i);
    if (!url::utf8::decoded_ok(text, at, i, cp))
      out += "\xEF\xBF\xBD";
    else if (cp == 0x2028 || cp == 0x2029)
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    else
      out.append(text.data() + at, i - at);
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

namespace {
void append_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_value(out, item);
      }
      out += '}';
      return;
    }
    default:
      // Numbers, booleans and null carry no text that could need replacing.
      out += v.dump();
  }
}
}  // namespace

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tavo::fw
