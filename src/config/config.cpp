#include "config/config.hpp"

#include <string>

#include "config/build_settings.hpp"

namespace tavo::config {

const Record& record() {
  static const Record r{
      .product_name = "TAVO Office",
      .version = "2.5.2",
      .identifier = build::kIdentifier,
      .package_name = "tavo-office",
      .package_description = "TAVO Office: the virtual office as a desktop app",
      .frontend_dist = "../splash",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .default_window_icon = "icons/32x32.png",
      .external_binary = "binaries/tavo-node",
      .update_public_key = build::kUpdatePublicKey,
      .require_signed_version = true,
  };
  return r;
}

fw::Context context(const Record& r) {
  return fw::Context{std::string(r.product_name), std::string(r.version),
                     std::string(r.identifier)};
}

std::string_view sidecar_name(const Record& r) {
  std::string_view path = r.external_binary;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tavo::config
