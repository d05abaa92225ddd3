#pragma once
// The configuration record: fixed when the program is built and handed to the
// framework at start-up. Nothing in it is read from a file or changed while
// the program runs.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/update/updater.hpp"
#include "framework/gtk/app/app.hpp"

namespace tavo::config {

struct Record {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view package_description;
  std::string_view frontend_dist;  // the built-in assets, relative to src/
  std::array<std::string_view, 5> bundle_icons;
  std::string_view default_window_icon;
  std::string_view external_binary;    // the engine runtime, beside the executable
  std::string_view update_public_key;  // Base64 of a minisign public-key file
  bool require_signed_version;
};

// The record this program was built with.
const Record& record();

// The address of the release description: "/office/latest.json" on the
// update host of this build.
std::string update_endpoint();

// The Nominatim server that turns coordinates into place names.
std::string_view geocoder_url();

// The file from which the test build's notice clock reads its time: what
// the environment variable TAVO_TEST_CLOCK_FILE names, when set. The program
// that ships has no such switch and always answers none.
std::optional<std::string> notice_clock_file();

// The updater plug-in's settings: the record's key, its rule on signed
// versions and its version, and this build's transport.
fw::UpdaterSettings updater_settings(const Record& r);

// What the framework takes from the record: its identity, the front-end
// folder and the window icon, which the framework checks against what was
// built in.
fw::Context context(const Record& r);

// The name under which the engine runtime is found beside the executable:
// the last part of the record's external binary ("tavo-node").
std::string_view sidecar_name(const Record& r);

}  // namespace tavo::config
