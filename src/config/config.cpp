#include "config/config.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "config/build_settings.hpp"

namespace tavo::config {

const Record& record() {
  static const Record r{
      .product_name = "TAVO Office",
      .version = build::kVersion,
      .identifier = build::kIdentifier,
      .package_name = "tavo-office",
      .package_description = "TAVO Office: the virtual office as a desktop app",
      .frontend_dist = build::kFrontendDist,
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .default_window_icon = build::kDefaultWindowIcon,
      .external_binary = "binaries/tavo-node",
      .update_public_key = build::kUpdatePublicKey,
      .require_signed_version = true,
  };
  return r;
}

std::string update_endpoint() {
#if TAVO_TESTING
  // The test build reaches the update server that a test starts on the
  // loopback. Only that build reads this; the shipped one has no such code.
  if (const char* test = std::getenv("TAVO_TEST_UPDATE_ENDPOINT")) return test;
#endif
  return std::string("https://") + build::kUpdateHost + "/office/latest.json";
}

std::string_view geocoder_url() { return build::kGeocoderUrl; }

std::optional<std::string> notice_clock_file() {
#if TAVO_TESTING
  // A test cannot wait a minute for the reopen period to end, so the test
  // build can be given a file to read the time from.
  if (const char* name = std::getenv("TAVO_TEST_CLOCK_FILE"); name && *name) return name;
#endif
  return std::nullopt;
}

fw::UpdaterSettings updater_settings(const Record& r) {
  fw::UpdaterSettings s;
  s.public_key = r.update_public_key;
  s.require_signed_version = r.require_signed_version;
  s.current_version = r.version;
  s.user_agent = "TAVO-Office/" + std::string(r.version);
  s.product_name = r.product_name;
  s.program = r.package_name;
  s.max_download = build::kUpdateMaxDownload;
  s.unpack_limits = {.max_bytes = build::kUpdateMaxUnpacked,
                     .max_entries = build::kUpdateMaxEntries};
#if TAVO_TESTING
  // The test build trusts the certificate authority that a test made, and can
  // be told to die at one step of an install, as a crash would.
  if (const char* ca = std::getenv("TAVO_TEST_UPDATE_CA")) s.ca_file = ca;
  if (const char* at = std::getenv("TAVO_TEST_UPDATE_CRASH_AT")) {
    std::string step = at;
    s.on_step = [step](fw::folder::Step now) {
      static constexpr const char* names[] = {"downloaded", "unpacking", "unpacked", "swapped"};
      if (step == names[static_cast<int>(now)]) std::raise(SIGKILL);
    };
  }
  // A test of a stalled server would wait out the whole window; the test
  // build can be given a shorter one, in seconds, for the description and the
  // download alike. Anything but a positive whole number leaves it as it is.
  if (const char* text = std::getenv("TAVO_TEST_UPDATE_STALL_SECONDS")) {
    std::string_view given = text;
    int seconds = 0;
    auto [end, err] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    if (err == std::errc{} && end == given.data() + given.size() && seconds > 0)
      s.check_window = s.download_window = std::chrono::seconds(seconds);
  }
#endif
  return s;
}

fw::Context context(const Record& r) {
  // The program carries the package's name.
  return fw::Context{std::string(r.product_name),        std::string(r.version),
                     std::string(r.identifier),          std::string(r.frontend_dist),
                     std::string(r.default_window_icon), std::string(r.package_name),
                     std::string(r.package_description), std::string(build::kHomepageUrl),
                     std::string(build::kLicense)};
}

std::string_view sidecar_name(const Record& r) {
  std::string_view path = r.external_binary;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tavo::config
