#pragma once
// A parsed URL, as the WHATWG URL Standard's basic URL parser produces it and
// its serializer writes it.
//
// A Url owns one string, its serialization (href), and a handful of offsets
// into it; every component accessor returns a view into that string, so a
// Url is cheap to read and its views live exactly as long as the Url (a
// copy or a move carries its own string, and the offsets stay valid).
// Values are immutable once parsed. Parsing never throws for bad input: a
// failure is an empty optional. The only exception that can leave `parse`
// is std::bad_alloc, as for any string.
//
// The code in this library is written for both C++23 (the shell's build) and
// C++20 (the fuzzing build with an older compiler), so it keeps to the common
// subset of the two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::url {

// What kind of host a URL has, as the URL Standard distinguishes them.
enum class HostKind : std::uint8_t {
  none,    // no host at all (for example "mailto:x" or "sc:/path")
  empty,   // the empty host (for example "file:///tmp" or "sc:///path")
  domain,  // a domain, already in its ASCII form
  ipv4,    // an IPv4 address, serialized in dotted decimal
  ipv6,    // an IPv6 address, serialized in brackets and compressed
  opaque,  // the host of a non-special URL, percent-encoded as given
};

class Url {
 public:
  // Parses `input` against the optional `base`. The input may be any bytes;
  // invalid UTF-8 is read as U+FFFD, as a browser decodes it.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; a base that does not parse makes the whole parse fail.
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialization, as the URL API's href gives it.
  std::string_view href() const noexcept { return href_; }
  // The scheme without its colon ("http"), and with it ("http:") as the URL
  // API's protocol gives it.
  std::string_view scheme() const noexcept { return view(0, scheme_end_); }
  std::string_view protocol() const noexcept { return view(0, scheme_end_ + 1); }
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  // hostname[:port], as the URL API's host gives it; "" when there is no host.
  std::string_view host() const noexcept { return view(host_start_, path_start_ - dot_len()); }
  // The serialized host alone: a domain, "1.2.3.4", "[::1]", or "".
  std::string_view hostname() const noexcept { return view(host_start_, host_end_); }
  // The port's digits, or "" when the URL has no port (a scheme's default
  // port is never stored).
  std::string_view port() const noexcept;
  std::optional<std::uint16_t> port_number() const noexcept;
  // The path's serialization; for an opaque path, the path itself.
  std::string_view pathname() const noexcept { return view(path_start_, path_end()); }
  // "?" + query, or "" when the query is null or empty (the URL API's search).
  std::string_view search() const noexcept;
  // The query without "?", or nothing when the URL has none.
  std::optional<std::string_view> query() const noexcept;
  // "#" + fragment, or "" when the fragment is null or empty (the URL API's hash).
  std::string_view hash() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // The serialization of the URL's origin: "scheme://host[:port]" for a tuple
  // origin, "null" for an opaque one.
  std::string origin() const;

  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::none; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  bool has_credentials() const noexcept { return host_start_ > username_start(); }
  // Whether the scheme is one of the URL Standard's special schemes (http,
  // https, ws, wss, ftp, file).
  bool special() const noexcept { return special_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class Parser;
  Url() = default;

  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  std::string_view view(std::uint32_t from, std::uint32_t to) const noexcept {
    return std::string_view(href_).substr(from, to - from);
  }
  std::uint32_t username_start() const noexcept {
    return host_kind_ == HostKind::none ? scheme_end_ + 1 : scheme_end_ + 3;
  }
  std::uint32_t path_end() const noexcept {
    if (query_start_ != npos) return query_start_;
    if (fragment_start_ != npos) return fragment_start_;
    return static_cast<std::uint32_t>(href_.size());
  }
  // The length of the "/." that the serializer puts before a path starting
  // with an empty segment when there is no host, so that it is not read back
  // as an authority. It belongs to no component.
  std::uint32_t dot_len() const noexcept { return dot_prefix_ ? 2 : 0; }

  std::string href_;
  std::uint32_t scheme_end_ = 0;         // index of the scheme's ':'
  std::uint32_t username_end_ = 0;       // end of the username
  std::uint32_t host_start_ = 0;         // start of the hostname (after any '@')
  std::uint32_t host_end_ = 0;           // end of the hostname
  std::uint32_t path_start_ = 0;         // start of the pathname (after any port and "/.")
  std::uint32_t query_start_ = npos;     // index of '?', or npos
  std::uint32_t fragment_start_ = npos;  // index of '#', or npos
  std::int32_t port_ = -1;               // -1 when absent
  HostKind host_kind_ = HostKind::none;
  bool opaque_path_ = false;
  bool special_ = false;
  bool dot_prefix_ = false;
};

}  // namespace tavo::url
