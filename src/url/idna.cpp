// Domain to ASCII: UTS #46 processing as the URL Standard asks for it
// (nontransitional, CheckHyphens false, CheckBidi and CheckJoiners true,
// UseSTD3ASCIIRules false, VerifyDnsLength false).
//
// Almost every host on the web is plain ASCII, and for ASCII labels that do
// not start with "xn--" UTS #46 amounts to lower-casing, so those never reach
// libidn2. Labels that carry non-ASCII code points, and ASCII labels that
// claim to be Punycode, go to libidn2 one label at a time. Working label by
// label is what lets the hyphen and length rules of the URL Standard differ
// from the stricter DNS rules that libidn2 applies to whole names.

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "url/chars.hpp"
#include "url/host.hpp"
#include "url/utf8.hpp"

namespace tavo::url::detail {
namespace {

struct Freer {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

// UTS #46 maps these four full stops to "." before it splits a name into labels.
std::size_t full_stop_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '.') return 1;
  if (c == 0xE3 && s.compare(i, 3, "\xE3\x80\x82") == 0) return 3;  // U+3002
  if (c == 0xEF && (s.compare(i, 3, "\xEF\xBC\x8E") == 0 ||         // U+FF0E
                    s.compare(i, 3, "\xEF\xBD\xA1") == 0))          // U+FF61
    return 3;
  return 0;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Punycode (RFC 3492) encoding of one label's code points, used where a
// label has to be encoded after this code has adjusted libidn2's mapping.
bool punycode_encode(std::string& out, const std::u32string& input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  const auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
  };
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint32_t n = 128, delta = 0, bias = 72;
  std::size_t handled = 0;
  for (const char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c)), ++handled;
  const std::size_t basic = handled;
  if (basic > 0) out.push_back('-');
  while (handled < input.size()) {
    std::uint32_t m = 0xFFFFFFFFu;
    for (const char32_t c : input)
      if (c >= n && c < m) m = c;
    const std::uint64_t step = std::uint64_t{m - n} * (handled + 1);
    if (step > 0xFFFFFFFFu - delta) return false;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (const char32_t c : input) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

// The nontransitional deviations: ß (and capital ẞ, which maps to it), final
// sigma, and the two joiners.
bool has_deviation(std::string_view label) {
  return label.find("\xC3\x9F") != std::string_view::npos ||
         label.find("\xE1\xBA\x9E") != std::string_view::npos ||
         label.find("\xCF\x82") != std::string_view::npos ||
         label.find("\xE2\x80\x8C") != std::string_view::npos ||
         label.find("\xE2\x80\x8D") != std::string_view::npos;
}

// Whether a label has a code point from the blocks of right-to-left scripts,
// which makes the name a Bidi domain name whose labels the Bidi rule checks.
bool has_rtl(std::string_view label) {
  for (std::size_t i = 0; i < label.size();) {
    const char32_t c = utf8::next(label, i);
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
        (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
        (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
  }
  return false;
}

// Runs one label through libidn2, appending its ASCII form, or returns
// libidn2's error code.
//
// libidn2's nontransitional mode adds the IDNA2008 code point rules on top of
// UTS #46 and so refuses symbols such as U+2603 that UTS #46 allows, while
// its transitional mode checks UTS #46 validity alone. The two modes differ
// in the deviation characters, so labels without them go through the
// transitional mode and give the nontransitional answer. The one other thing
// the transitional mode leaves out is the Bidi rule, which the
// nontransitional mode is asked about for right-to-left labels.
int idn2_label(std::string& out, const std::string& label) {
  const bool deviation = has_deviation(label);
  const int flags = deviation ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL;
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &raw, flags | IDN2_NFC_INPUT);
  std::unique_ptr<char, Freer> result(raw);
  if (rc != IDN2_OK) return rc;
  if (result == nullptr) return IDN2_MALLOC;
  if (!deviation && has_rtl(label)) {
    char* strict = nullptr;
    const int bidi =
        idn2_to_ascii_8z(label.c_str(), &strict, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    idn2_free(strict);
    if (bidi == IDN2_BIDI) return bidi;
  }
  out.append(result.get());
  return IDN2_OK;
}

std::optional<std::string> idn2_decode(const std::string& alabel) {
  char* raw = nullptr;
  const int rc = idn2_to_unicode_8z8z(alabel.c_str(), &raw, 0);
  std::unique_ptr<char, Freer> decoded(raw);
  if (rc != IDN2_OK || decoded == nullptr) return std::nullopt;
  return std::string(decoded.get());
}

// A label with non-ASCII code points. libidn2 always applies the DNS hyphen
// rules (no hyphen at either end, no "--" in the third and fourth places),
// which the URL Standard turns off. A label that fails only those is
// processed with letters standing in for the offending hyphens, decoded,
// given its hyphens back and encoded here.
//
// When mapping turns a label into ASCII that starts with "xn--" (fullwidth
// letters can), UTS #46 wants it checked as an A-label, which libidn2 does
// not do; `check` asks for that, and is off for the check's own re-encoding.
bool valid_alabel(std::string_view label, bool check_mapped = true);

bool map_label(std::string& out, std::string_view label);

bool unicode_label(std::string& out, std::string_view label, bool check = true) {
  const std::size_t at = out.size();
  if (!map_label(out, label)) return false;
  const std::string_view result = std::string_view(out).substr(at);
  return !check || !starts_with_xn(result) || valid_alabel(result, false);
}

bool map_label(std::string& out, std::string_view label) {
  std::string text(label);
  const int rc = idn2_label(out, text);
  if (rc == IDN2_OK) return true;
  if (rc != IDN2_HYPHEN_STARTEND && rc != IDN2_2HYPHEN) return false;

  const bool lead = text.front() == '-';
  const bool trail = text.back() == '-';
  // The third and fourth places keep their meaning through mapping only when
  // the first two code points are ASCII.
  const bool middle = text.size() >= 4 && static_cast<unsigned char>(text[0]) < 0x80 &&
                      static_cast<unsigned char>(text[1]) < 0x80 && text[2] == '-' &&
                      text[3] == '-';
  if (lead) text.front() = 'a';
  if (trail) text.back() = 'a';
  if (middle) text[2] = text[3] = 'a';
  std::string alabel;
  if (idn2_label(alabel, text) != IDN2_OK) return false;
  // A label can map to plain ASCII (fullwidth letters do), which libidn2
  // then gives back as it is.
  const auto mapped = alabel.rfind("xn--", 0) == 0 ? idn2_decode(alabel) : alabel;
  if (!mapped) return false;
  std::u32string cps;
  for (std::size_t i = 0; i < mapped->size();) cps.push_back(utf8::next(*mapped, i));
  const auto restore = [&](std::size_t i) {
    if (i >= cps.size() || cps[i] != 'a') return false;
    cps[i] = '-';
    return true;
  };
  if ((lead && !restore(0)) || (trail && !restore(cps.size() - 1)) ||
      (middle && !(restore(2) && restore(3))))
    return false;
  bool ascii = true;
  for (const char32_t c : cps) ascii = ascii && c < 0x80;
  if (ascii) {
    for (const char32_t c : cps) out.push_back(static_cast<char>(c));
    return true;
  }
  out.append("xn--");
  return punycode_encode(out, cps);
}

// Whether an "xn--" label is a valid A-label: its Punycode decodes to a
// label with non-ASCII code points, and that label is already in its mapped
// form and valid, so that processing it again gives back the same A-label.
bool valid_alabel(std::string_view label, bool check_mapped) {
  const std::string text(label);
  const auto u = idn2_decode(text);
  if (!u) return false;
  bool non_ascii = false;
  for (const char c : *u) non_ascii = non_ascii || static_cast<unsigned char>(c) >= 0x80;
  if (!non_ascii) return false;
  std::string again;
  return unicode_label(again, *u, check_mapped) && again == text;
}

}  // namespace

bool domain_to_ascii(std::string& out, std::string_view domain) {
  // UTS #46 leaves ASCII other than capitals as it is, so a forbidden ASCII
  // code point fails the domain whatever IDNA does. Testing first also keeps
  // NUL away from libidn2, which reads C strings.
  unsigned char seen = 0;
  for (const char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    seen |= c;
    if (c < 0x80 && chars::is(c, chars::forbidden_domain)) return false;
  }
  const std::size_t start = out.size();

  if (seen < 0x80) {
    // The common case: an ASCII domain is lower-cased, and only labels that
    // claim to be Punycode need a closer look.
    out.resize(start + domain.size());
    char* dst = out.data() + start;
    for (std::size_t i = 0; i < domain.size(); ++i)
      dst[i] = static_cast<char>(chars::to_lower(static_cast<unsigned char>(domain[i])));
    const std::string_view lower = std::string_view(out).substr(start);
    if (lower.find("xn--") != std::string_view::npos) {
      std::size_t i = 0;
      for (;;) {
        const std::size_t dot = lower.find('.', i);
        const std::string_view label =
            lower.substr(i, dot == std::string_view::npos ? dot : dot - i);
        if (starts_with_xn(label) && !valid_alabel(label)) return false;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
      }
    }
    return !domain.empty();
  }

  std::size_t i = 0;
  for (;;) {
    std::size_t end = i;
    std::size_t stop = 0;
    bool ascii = true;
    while (end < domain.size() && (stop = full_stop_length(domain, end)) == 0) {
      ascii = ascii && static_cast<unsigned char>(domain[end]) < 0x80;
      ++end;
    }
    const std::string_view label = domain.substr(i, end - i);
    if (ascii) {
      const std::size_t at = out.size();
      for (const char c : label)
        out.push_back(static_cast<char>(chars::to_lower(static_cast<unsigned char>(c))));
      if (starts_with_xn(label) && !valid_alabel(std::string_view(out).substr(at))) return false;
    } else {
      if (!unicode_label(out, label)) return false;
    }
    if (end == domain.size()) break;
    out.push_back('.');
    i = end + stop;
  }
  if (out.size() == start) return false;
  // Mapping can produce forbidden code points (U+FF05 becomes "%").
  for (std::size_t k = start; k < out.size(); ++k)
    if (chars::is(static_cast<unsigned char>(out[k]), chars::forbidden_domain)) return false;
  return true;
}

}  // namespace tavo::url::detail
