// Host parsing: IPv6 and IPv4 addresses, opaque hosts, and the dispatch to
// domain-to-ASCII for domains.

#include "url/host.hpp"

#include <cstdint>
#include <cstring>

#include "url/chars.hpp"
#include "url/utf8.hpp"

namespace tavo::url::detail {
namespace {

using chars::append_decimal;
using chars::is_digit;

// The URL Standard's IPv4 number parser. Values are saturated just above
// 2^32, which keeps every "too large" decision of the standard intact
// without arbitrary-precision arithmetic.
constexpr std::uint64_t saturated = (std::uint64_t{1} << 32) + 1;

// Reads one dotted part as hex after "0x", as octal after another leading zero, and as decimal
// otherwise; a digit outside the radix means no number. A lone "0" is too short for the octal
// branch and reads as decimal, while a bare "0x" leaves nothing to loop over and gives 0. "010"
// gives 8 and "08" gives none.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!chars::is(c, chars::hex_digit)) return std::nullopt;
      d = static_cast<unsigned>(chars::hex_value(c));
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    v = v * radix + d;
    // Clamping inside the loop keeps v * radix + d far below 64-bit overflow however many digits
    // follow, and the clamped value still fails the range checks in parse_ipv4.
    if (v > saturated) v = saturated;
  }
  return v;
}

// Whether a domain "ends in a number", in which case it must parse as IPv4.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts and ignores one trailing dot. All but the last part fill one byte each
// from the top, and the last fills the bytes that are left: "127.1" is 127 << 24 plus 1, or
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::uint64_t parts[4];
  int n = 0;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (n == 4) return std::nullopt;
    const auto v = parse_ipv4_number(part);
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (int i = 0; i + 1 < n; ++i)
    if (parts[i] > 255) return std::nullopt;
  // The last part covers 5 - n bytes, so it must be below 2^32 when it stands alone and below 256
  // as the fourth.
  if (parts[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t v = parts[n - 1];
  for (int i = 0; i + 1 < n; ++i) v += parts[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Fills eight 16-bit pieces, where `compress` is the index of the first piece after "::", or -1
// while none was seen. Nothing is appended until the whole address has been accepted, so a false
// return leaves `out` as it was.
bool parse_ipv6(std::string& out, std::string_view in) {
  std::uint16_t address[8] = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 &&
           chars::is(static_cast<unsigned char>(at(p)), chars::hex_digit)) {
      value =
          value * 16 + static_cast<unsigned>(chars::hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return false;
      // The hex loop has already eaten the first decimal number, so step back and read it again as
      // decimal. The address needs two free pieces, hence the limit of 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          // The -1 tells "no digit yet" from the number 0, so a second digit after a leading zero
          // is refused: "0" passes, "01" does not.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return false;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something. In "1::" the second colon satisfies this,
      // and the next round takes it as the compression.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces read after "::" sit right behind it and are moved to the end, last one first, which
    // leaves zeros in the gap. For "::1", compress is 1 and piece is 2, so one swap takes the 1
    // from address[1] to address[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }

  // The serializer compresses the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Unless the run comes first, the piece before it has already written one of the two colons.
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return true;
}

std::optional<HostKind> parse_host(std::string& out, std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    if (!parse_ipv6(out, in.substr(1, in.size() - 2))) return std::nullopt;
    return HostKind::ipv6;
  }
  if (!special) {
    if (in.empty()) return HostKind::empty;
    for (const char c : in)
      if (chars::is(static_cast<unsigned char>(c), chars::forbidden_host)) return std::nullopt;
    chars::append_encoded(out, in, chars::c0_set);
    return HostKind::opaque;
  }

  // A domain is percent-decoded before IDNA sees it; only then can it be told
  // whether it is ASCII, and bytes that do not decode as UTF-8 would become
  // U+FFFD, which IDNA never allows.
  std::string decoded;
  std::string_view domain = in;
  if (std::memchr(in.data(), '%', in.size()) != nullptr) {
    decoded.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      // A "%" without two hex digits after it is kept as it is, and domain_to_ascii then refuses
      // the host because "%" is a forbidden domain code point.
      if (c == '%' && i + 2 < in.size() &&
          chars::is(static_cast<unsigned char>(in[i + 1]), chars::hex_digit) &&
          chars::is(static_cast<unsigned char>(in[i + 2]), chars::hex_digit)) {
        decoded.push_back(
            static_cast<char>(chars::hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                              chars::hex_value(static_cast<unsigned char>(in[i + 2]))));
        i += 2;
      } else {
        decoded.push_back(static_cast<char>(c));
      }
    }
    if (!utf8::valid(decoded)) return std::nullopt;
    domain = decoded;
  }

  const std::size_t start = out.size();
  if (!domain_to_ascii(out, domain)) return std::nullopt;
  const std::string_view ascii(out.data() + start, out.size() - start);
  // The test runs on the mapped ASCII form, so percent-encoded numbers are recognised too: "%31.2"
  // is read as 1.2 and becomes 1.0.0.2. The text that domain_to_ascii appended is cut off only
  // after parse_ipv4 has read it, since `ascii` is a view into `out`.
  if (ends_in_number(ascii)) {
    const auto v = parse_ipv4(ascii);
    if (!v) return std::nullopt;
    out.resize(start);
    for (int i = 3; i >= 0; --i) {
      append_decimal(out, (*v >> (8 * i)) & 255);
      if (i != 0) out.push_back('.');
    }
    return HostKind::ipv4;
  }
  return HostKind::domain;
}

}  // namespace tavo::url::detail
