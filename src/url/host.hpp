#pragma once
// The URL Standard's host parser and host serializer, fused: each parser
// appends the serialized host straight to the URL's output buffer, so a host
// is never held in a structured form of its own.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace tavo::url::detail {

// Parses `input` (the host text between the authority's markers, not yet
// percent-decoded) and appends the host's serialization to `out`. `special`
// says whether the URL's scheme is special; non-special URLs get opaque
// hosts. On failure `out` may hold a partial append, which the caller drops.
std::optional<HostKind> parse_host(std::string& out, std::string_view input, bool special);

// Parses the text between "[" and "]" as an IPv6 address and appends the
// bracketed, compressed serialization.
bool parse_ipv6(std::string& out, std::string_view input);

// The URL Standard's "domain to ASCII" with beStrict false, appending the
// result. `domain` is the percent-decoded host, valid UTF-8.
bool domain_to_ascii(std::string& out, std::string_view domain);

}  // namespace tavo::url::detail
