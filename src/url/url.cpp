// Component accessors and the origin of a parsed URL.

#include "url/url.hpp"

namespace tavo::url {

std::string_view Url::username() const noexcept {
  if (host_kind_ == HostKind::none) return {};
  return view(username_start(), username_end_);
}

std::string_view Url::password() const noexcept {
  // With a password, ':' sits at username_end_ and '@' just before the host.
  if (host_kind_ == HostKind::none || host_start_ <= username_end_ + 1) return {};
  return view(username_end_ + 1, host_start_ - 1);
}

std::string_view Url::port() const noexcept {
  // Only a negative value means absent, so port 0 still yields its digits.
  if (port_ < 0) return {};
  return view(host_end_ + 1, path_start_);
}

std::optional<std::uint16_t> Url::port_number() const noexcept {
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_start_ == npos) return std::nullopt;
  const std::uint32_t end =
      fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return view(query_start_ + 1, end);
}

std::string_view Url::search() const noexcept {
  const auto q = query();
  if (!q || q->empty()) return {};
  return view(query_start_, query_start_ + 1 + static_cast<std::uint32_t>(q->size()));
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_start_ == npos) return std::nullopt;
  return view(fragment_start_ + 1, static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::hash() const noexcept {
  // The second test catches a lone '#' that ends the href.
  if (fragment_start_ == npos || fragment_start_ + 1 == href_.size()) return {};
  return view(fragment_start_, static_cast<std::uint32_t>(href_.size()));
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  // Must precede the special_ test, since blob is not a special scheme and would end up as "null".
  if (s == "blob") {
    // A blob URL's origin is that of the URL in its path, for web URLs only.
    const auto inner = parse(pathname());
    // Requiring http or https inside keeps the recursion one level deep.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || s == "file") return "null";
  std::string o;
  o.reserve(s.size() + 3 + host().size());
  // host() already carries any ":port" and leaves out credentials.
  o.append(s).append("://").append(host());
  return o;
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

}  // namespace tavo::url
