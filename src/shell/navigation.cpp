#include "shell/navigation.hpp"

namespace tavo {

Navigation navigation_decision(const url::Url& requested, std::string_view asset_scheme,
                               std::string_view asset_host, const std::optional<url::Url>& office,
                               const std::optional<url::Url>& ended_office) noexcept {
  if (requested.scheme() == asset_scheme) return Navigation::allow;
  // The host test is for frameworks that serve the embedded pages over http
  // under a host name reserved to them. Where that name is "localhost"
  // itself, it would also take in every server on the loopback address,
  // which the office rule and the outside rule have to judge, so it is left
  // to the asset scheme alone.
  if (asset_host != "localhost" && !asset_host.empty() && requested.has_host() &&
      requested.hostname() == asset_host)
    return Navigation::allow;
  // The office's origin: the parser has already dropped a default port, so
  // comparing what it stored compares the explicit ports. A host is absent
  // only when both URLs lack one.
  auto same_origin = [&requested](const url::Url& other) {
    return requested.scheme() == other.scheme() && requested.has_host() == other.has_host() &&
           requested.hostname() == other.hostname() &&
           requested.port_number() == other.port_number();
  };
  if (office && same_origin(*office)) return Navigation::allow;
  if (ended_office && same_origin(*ended_office)) return Navigation::cancel;
  const std::string_view s = requested.scheme();
  if (s == "http" || s == "https" || s == "mailto") return Navigation::open_outside;
  return Navigation::cancel;
}

}  // namespace tavo
