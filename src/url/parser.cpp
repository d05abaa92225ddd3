// The URL Standard's basic URL parser, without state override (this library
// offers no setters), writing the serialization as it goes.
//
// Without state override the standard's state machine only ever moves
// forward through the components: scheme, authority (credentials, host,
// port), path, query, fragment. Each state is a member function here that
// finishes its component in the output buffer and calls the next state; the
// loops inside a state copy runs of bytes that need no encoding in one go.
// The one step that looks back is the "/." the serializer puts in front of a
// path that starts with an empty segment when there is no host, which is
// inserted in `finish` once the path is known.
//
// Positions are byte offsets into the input, which is valid UTF-8 by the
// time it gets here; every byte that is not ASCII is percent-encoded or
// handed to the host parser whole, so the parser never splits a code point.

#include <cstdint>
#include <cstring>

#include "url/chars.hpp"
#include "url/host.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

namespace tavo::url {
namespace {

enum class Scheme : std::uint8_t { http, https, ws, wss, ftp, file, other };

// Expects lower case; the caller passes the scheme as already lower-cased into the output. The
// length picks the few names worth comparing.
Scheme classify(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return Scheme::ws;
      break;
    case 3:
      if (s == "wss") return Scheme::wss;
      if (s == "ftp") return Scheme::ftp;
      break;
    case 4:
      if (s == "http") return Scheme::http;
      if (s == "file") return Scheme::file;
      break;
    case 5:
      if (s == "https") return Scheme::https;
      break;
    default:
      break;
  }
  return Scheme::other;
}

// The -1 for schemes without a default equals no parsed port, so authority_state keeps a port
// given with them.
int default_port(Scheme s) {
  switch (s) {
    case Scheme::http:
    case Scheme::ws:
      return 80;
    case Scheme::https:
    case Scheme::wss:
      return 443;
    case Scheme::ftp:
      return 21;
    default:
      return -1;
  }
}

// Matches "." and "%2e" in either case; setting bit 0x20 folds "E" to "e".
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Each of the two dots may be plain or encoded, so only the lengths 2, 4 and 6 can match: "..",
// ".%2E" and "%2e%2e" all do.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) ||
           (s[3] == '.' && is_single_dot(s.substr(0, 3)));
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

}  // namespace

// Holds the state of one parse. run() moves the result out, so an instance serves a single call. A
// state returns false on failure, and run() then drops whatever was written. The offsets stored in
// u_ are positions in out_, so each one is taken from here() at the moment its component starts or
// ends, before more text is appended.
class Parser {
 public:
  Parser(std::string_view in, const Url* base)
      : in_(in), n_(in.size()), base_(base), out_(u_.href_) {
    out_.reserve(n_ + (base ? base->href_.size() : 0) + 8);
  }

  std::optional<Url> run() {
    if (!scheme_state()) return std::nullopt;
    finish();
    return std::move(u_);
  }

 private:
  // Returning -1 past the end lets the states look ahead without a bounds check, as -1 equals no
  // byte value.
  int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(in_[i]) : -1; }
  bool special() const { return type_ != Scheme::other; }
  bool slash(int c) const { return c == '/' || (c == '\\' && special()); }
  std::uint32_t here() const { return static_cast<std::uint32_t>(out_.size()); }

  void set_scheme_type(Scheme t) {
    type_ = t;
    u_.special_ = t != Scheme::other;
  }

  // Nothing is written until the ":" is found, so input such as "a/b" falls through to
  // no_scheme_state, which reads it again from offset 0 against the base.
  bool scheme_state() {
    if (n_ > 0 && chars::is_alpha(static_cast<unsigned char>(in_[0]))) {
      std::size_t i = 1;
      while (i < n_ && chars::is(static_cast<unsigned char>(in_[i]), chars::scheme_char)) ++i;
      if (i < n_ && in_[i] == ':') {
        for (std::size_t k = 0; k < i; ++k)
          out_.push_back(static_cast<char>(chars::to_lower(static_cast<unsigned char>(in_[k]))));
        u_.scheme_end_ = here();
        out_.push_back(':');
        set_scheme_type(classify(std::string_view(out_).substr(0, i)));
        return after_scheme(i + 1);
      }
    }
    return no_scheme_state();
  }

  bool after_scheme(std::size_t p) {
    if (type_ == Scheme::file) return file_state(p);
    if (special()) {
      // A scheme equal to the base's, without "//", makes the rest relative: "http:x" against an
      // http base resolves like "x". Without such a base, any number of slashes may precede the
      // host, none included, so "http:x" names the host x.
      if (base_ != nullptr && base_->scheme() == u_.scheme()) {
        if (at(p) == '/' && at(p + 1) == '/') return authority_state(skip_slashes(p + 2));
        return relative_state(p);
      }
      return authority_state(skip_slashes(p));
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority_state(p + 2);
      no_host();
      u_.path_start_ = here();
      return path_state(p + 1);
    }
    no_host();
    return opaque_path_state(p);
  }

  bool no_scheme_state() {
    if (base_ == nullptr) return false;
    if (base_->opaque_path_) {
      // An opaque path has no segments to resolve against, so only a fragment can be joined to
      // such a base.
      if (at(0) != '#') return false;
      out_.append(base_->protocol());
      u_.scheme_end_ = base_->scheme_end_;
      set_scheme_type(Scheme::other);
      no_host();
      u_.opaque_path_ = true;
      u_.path_start_ = here();
      out_.append(base_->pathname());
      copy_base_query();
      return fragment_state(1);
    }
    out_.append(base_->protocol());
    u_.scheme_end_ = base_->scheme_end_;
    set_scheme_type(classify(base_->scheme()));
    if (type_ == Scheme::file) return file_state(0);
    return relative_state(0);
  }

  std::size_t skip_slashes(std::size_t p) const {
    while (at(p) == '/' || at(p) == '\\') ++p;
    return p;
  }

  // Collapses the authority offsets to the byte after the scheme's colon, so scheme_end_ must be
  // set first. Setting path_start_ is left to the caller.
  void no_host() {
    u_.host_kind_ = HostKind::none;
    u_.username_end_ = u_.host_start_ = u_.host_end_ = u_.scheme_end_ + 1;
  }

  // An empty host after "//", as file URLs and "sc:///" have.
  void empty_host() {
    out_.append("//");
    u_.username_end_ = u_.host_start_ = u_.host_end_ = here();
    u_.host_kind_ = HostKind::empty;
  }

  void copy_base_authority() {
    if (!base_->has_host()) {
      no_host();
      return;
    }
    out_.append("//");
    // Userinfo, host and port are copied as finished text, since they are encoded already, and the
    // base's offsets then move by the distance between the two buffers. The subtraction is
    // unsigned; a wrap-around would cancel out in the additions.
    const std::uint32_t from = base_->username_start();
    const std::uint32_t shift = here() - from;
    out_.append(base_->href_, from, base_->path_start_ - from);
    u_.username_end_ = base_->username_end_ + shift;
    u_.host_start_ = base_->host_start_ + shift;
    u_.host_end_ = base_->host_end_ + shift;
    u_.port_ = base_->port_;
    u_.host_kind_ = base_->host_kind_;
  }

  void copy_base_query() {
    // Presence is judged by query_start_ and not by the text, so a base with a bare "?" passes it
    // on.
    if (base_->query_start_ == Url::npos) return;
    u_.query_start_ = here();
    out_.push_back('?');
    if (const auto q = base_->query()) out_.append(*q);
  }

  // Removes the path's last segment, except for a lone drive letter of a
  // file URL.
  void shorten_path() {
    if (here() == u_.path_start_) return;
    const std::size_t last = out_.rfind('/');
    if (type_ == Scheme::file && last == u_.path_start_ &&
        chars::is_normalized_drive_letter(std::string_view(out_).substr(last + 1)))
      return;
    out_.resize(last);
  }

  // The base's whole path is copied first because an empty reference, "?" and "#" all keep it;
  // only a reference with a path of its own drops the last segment. With the base path "/a/b", "c"
  // shortens it to "/a" and path_state appends "/c".
  bool relative_state(std::size_t p) {
    const int c = at(p);
    if (slash(c)) return relative_slash_state(p + 1);
    copy_base_authority();
    u_.path_start_ = here();
    out_.append(base_->pathname());
    if (c == -1) {
      copy_base_query();
      return true;
    }
    if (c == '?') return query_state(p + 1);
    if (c == '#') {
      copy_base_query();
      return fragment_state(p + 1);
    }
    shorten_path();
    return path_state(p);
  }

  bool relative_slash_state(std::size_t p) {
    const int c = at(p);
    if (special() && (c == '/' || c == '\\')) return authority_state(skip_slashes(p));
    if (c == '/') return authority_state(p + 1);
    copy_base_authority();
    u_.path_start_ = here();
    return path_state(p);
  }

  bool authority_state(std::size_t p) {
    std::size_t end = p;
    while (end < n_) {
      const int c = static_cast<unsigned char>(in_[end]);
      if (c == '/' || c == '?' || c == '#' || (c == '\\' && special())) break;
      ++end;
    }
    out_.append("//");
    std::size_t host_from = p;
    const std::size_t user_from = here();
    u_.username_end_ = here();
    const std::string_view authority = in_.substr(p, end - p);
    // The last "@" ends the credentials, and earlier ones are encoded as "%40". The first ":"
    // splits name from password, so "a:b:c@h" is written as "a:b%3Ac@h".
    const std::size_t at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at_sign);
      const std::size_t colon = credentials.find(':');
      chars::append_encoded(out_, credentials.substr(0, colon), chars::userinfo_set);
      u_.username_end_ = here();
      // An empty password loses its colon, and credentials that wrote nothing lose their "@":
      // "u:@h" becomes "u@h", and ":@h" becomes "h".
      if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
        out_.push_back(':');
        chars::append_encoded(out_, credentials.substr(colon + 1), chars::userinfo_set);
      }
      if (here() > user_from) out_.push_back('@');
      host_from = p + at_sign + 1;
      if (host_from == end) return false;
    }

    // The host ends at the first ':' outside brackets, where the port starts.
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = host_from; i < end; ++i) {
      const char c = in_[i];
      if (c == '[') {
        inside_brackets = true;
      } else if (c == ']') {
        inside_brackets = false;
      } else if (c == ':' && !inside_brackets) {
        colon = i;
        break;
      }
    }
    const std::size_t host_end = colon == std::string_view::npos ? end : colon;
    const std::string_view host = in_.substr(host_from, host_end - host_from);
    if (host.empty() && (colon != std::string_view::npos || special())) return false;
    u_.host_start_ = here();
    const auto kind = detail::parse_host(out_, host, special());
    if (!kind) return false;
    u_.host_kind_ = *kind;
    u_.host_end_ = here();

    // A colon with nothing after it is dropped. The range check sits inside the loop so that a
    // long string of digits stops before `port` can overflow.
    if (colon != std::string_view::npos && colon + 1 < end) {
      unsigned port = 0;
      for (std::size_t i = colon + 1; i < end; ++i) {
        const auto c = static_cast<unsigned char>(in_[i]);
        if (!chars::is_digit(c)) return false;
        port = port * 10 + (c - '0');
        if (port > 65535) return false;
      }
      if (static_cast<int>(port) != default_port(type_)) {
        out_.push_back(':');
        chars::append_decimal(out_, port);
        u_.port_ = static_cast<std::int32_t>(port);
      }
    }
    return path_start_state(end);
  }

  bool path_start_state(std::size_t p) {
    u_.path_start_ = here();
    const int c = at(p);
    if (special()) return path_state(slash(c) ? p + 1 : p);
    if (c == '?') return query_state(p + 1);
    if (c == '#') return fragment_state(p + 1);
    if (c == -1) return true;
    return path_state(c == '/' ? p + 1 : p);
  }

  bool file_state(std::size_t p) {
    const int c = at(p);
    if (c == '/' || c == '\\') return file_slash_state(p + 1);
    if (base_ != nullptr && base_->scheme() == "file") {
      copy_base_authority();
      u_.path_start_ = here();
      out_.append(base_->pathname());
      if (c == -1) {
        copy_base_query();
        return true;
      }
      if (c == '?') return query_state(p + 1);
      if (c == '#') {
        copy_base_query();
        return fragment_state(p + 1);
      }
      // A drive letter in the reference replaces the base's whole path, while the host copied
      // above stays: "C|/x" yields the path "/C:/x".
      if (!chars::starts_with_drive_letter(in_.substr(p)))
        shorten_path();
      else
        out_.resize(u_.path_start_);
      return path_state(p);
    }
    empty_host();
    u_.path_start_ = here();
    return path_state(p);
  }

  bool file_slash_state(std::size_t p) {
    const int c = at(p);
    if (c == '/' || c == '\\') return file_host_state(p + 1);
    if (base_ != nullptr && base_->scheme() == "file") {
      copy_base_authority();
      u_.path_start_ = here();
      if (!chars::starts_with_drive_letter(in_.substr(p))) {
        const std::string_view base_path = base_->pathname();
        const std::string_view first =
            base_path.empty() ? base_path : base_path.substr(1, base_path.find('/', 1) - 1);
        if (chars::is_normalized_drive_letter(first)) {
          out_.push_back('/');
          out_.append(first);
        }
      }
    } else {
      empty_host();
      u_.path_start_ = here();
    }
    return path_state(p);
  }

  bool file_host_state(std::size_t p) {
    std::size_t end = p;
    while (end < n_) {
      const char c = in_[end];
      if (c == '/' || c == '\\' || c == '?' || c == '#') break;
      ++end;
    }
    const std::string_view buffer = in_.substr(p, end - p);
    empty_host();
    if (chars::is_drive_letter(buffer)) {
      // The drive letter is the path's first segment, not a host.
      u_.path_start_ = here();
      return path_state(p);
    }
    if (!buffer.empty()) {
      // No port or credentials are split off for file URLs; a ":" or "@" reaches the host parser,
      // which refuses it in a domain.
      const auto kind = detail::parse_host(out_, buffer, true);
      if (!kind) return false;
      u_.host_kind_ = *kind;
      if (std::string_view(out_).substr(u_.host_start_) == "localhost") {
        out_.resize(u_.host_start_);
        u_.host_kind_ = HostKind::empty;
      }
      u_.host_end_ = here();
    }
    return path_start_state(end);
  }

  // Writes path segments starting at p, the first byte of a segment (its
  // leading separator already consumed), until the path ends.
  bool path_state(std::size_t p) {
    for (;;) {
      // Marks where this segment's slash goes, so that a dot segment can be undone by cutting back
      // to it.
      const std::size_t segment = out_.size();
      out_.push_back('/');
      std::size_t q = p;
      if (special()) {
        while (q < n_) {
          const char c = in_[q];
          if (c == '/' || c == '\\' || c == '?' || c == '#') break;
          ++q;
        }
      } else {
        while (q < n_) {
          const char c = in_[q];
          if (c == '/' || c == '?' || c == '#') break;
          ++q;
        }
      }
      const std::string_view raw = in_.substr(p, q - p);
      const bool more = q < n_ && slash(static_cast<unsigned char>(in_[q]));
      if (is_double_dot(raw)) {
        // The slash just written must go before shorten_path looks for the last one. A dot segment
        // at the end of the path leaves a trailing slash: "/a/b/.." becomes "/a/".
        out_.resize(segment);
        shorten_path();
        if (!more) out_.push_back('/');
      } else if (is_single_dot(raw)) {
        out_.resize(segment);
        if (!more) out_.push_back('/');
      } else {
        chars::append_encoded(out_, raw, chars::path_set);
        // Turns "/C|" into "/C:" in the first segment. The index holds because path_set encodes
        // neither the letter nor "|".
        if (type_ == Scheme::file && segment == u_.path_start_ && chars::is_drive_letter(raw))
          out_[segment + 2] = ':';
      }
      if (more) {
        // After a trailing slash p can equal n_; the next round then writes the "/" of an empty
        // last segment.
        p = q + 1;
        continue;
      }
      if (q == n_) return true;
      if (in_[q] == '?') return query_state(q + 1);
      return fragment_state(q + 1);
    }
  }

  bool opaque_path_state(std::size_t p) {
    u_.opaque_path_ = true;
    u_.path_start_ = here();
    std::size_t end = p;
    while (end < n_ && in_[end] != '?' && in_[end] != '#') ++end;
    chars::append_encoded(out_, in_.substr(p, end - p), chars::c0_set);
    if (end == n_) return true;
    // Spaces at the end of an opaque path would be lost on a round trip once
    // the query or fragment is removed, so they go now.
    while (here() > u_.path_start_ && out_.back() == ' ') out_.pop_back();
    if (in_[end] == '?') return query_state(end + 1);
    return fragment_state(end + 1);
  }

  bool query_state(std::size_t p) {
    u_.query_start_ = here();
    out_.push_back('?');
    const void* hash = p < n_ ? std::memchr(in_.data() + p, '#', n_ - p) : nullptr;
    const std::size_t end =
        hash ? static_cast<std::size_t>(static_cast<const char*>(hash) - in_.data()) : n_;
    // The special set adds only the apostrophe, which becomes "%27".
    chars::append_encoded(out_, in_.substr(p, end - p),
                          special() ? chars::special_query_set : chars::query_set);
    if (end == n_) return true;
    return fragment_state(end + 1);
  }

  bool fragment_state(std::size_t p) {
    u_.fragment_start_ = here();
    out_.push_back('#');
    // Everything left belongs to the fragment, and a further "#" stays as it is because
    // fragment_set does not hold it.
    if (p < n_) chars::append_encoded(out_, in_.substr(p), chars::fragment_set);
    return true;
  }

  // Without a host, a path that begins with "//" would read as an authority when parsed again.
  // "sc:/.//p" has the path "//p" and so is written with "/." in front of it. path_start_ moves
  // past the insertion, and the query and fragment offsets, which lie behind it, move by the same
  // 2 when they are set.
  void finish() {
    if (u_.host_kind_ != HostKind::none || u_.opaque_path_) return;
    const std::string_view path = u_.pathname();
    if (path.size() < 2 || path[0] != '/' || path[1] != '/') return;
    out_.insert(u_.path_start_, "/.");
    u_.dot_prefix_ = true;
    u_.path_start_ += 2;
    if (u_.query_start_ != Url::npos) u_.query_start_ += 2;
    if (u_.fragment_start_ != Url::npos) u_.fragment_start_ += 2;
  }

  std::string_view in_;
  std::size_t n_;
  const Url* base_;
  // Must be declared before out_, which the constructor binds to this object's buffer.
  Url u_;
  std::string& out_;
  Scheme type_ = Scheme::other;
};

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go first.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  input = input.substr(b, e - b);

  // Tabs and newlines are removed everywhere, and bytes that are not UTF-8
  // become U+FFFD; both need a copy, which most inputs never make.
  const bool tabs = std::memchr(input.data(), '\t', input.size()) != nullptr ||
                    std::memchr(input.data(), '\n', input.size()) != nullptr ||
                    std::memchr(input.data(), '\r', input.size()) != nullptr;
  const bool non_ascii = utf8::skip_ascii(input, 0) != input.size();
  std::string cleaned;
  if (tabs || (non_ascii && !utf8::valid(input))) {
    cleaned.reserve(input.size() + 8);
    std::size_t i = 0;
    while (i < input.size()) {
      const auto c = static_cast<unsigned char>(input[i]);
      if (c < 0x80) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(static_cast<char>(c));
        ++i;
      } else {
        utf8::append(cleaned, utf8::next(input, i));
      }
    }
    // `cleaned` lives until the parse is over, as it must, because the Parser holds only a view of
    // its input.
    input = cleaned;
  }
  return Parser(input, base).run();
}

}  // namespace tavo::url
