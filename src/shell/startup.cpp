#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "framework/core/update/folder_install.hpp"
#include "shell/may_navigate.hpp"

namespace tavo {

fw::WindowOptions main_window_options(const OfficeUrl& office) {
  fw::WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "TAVO Office";
  o.width = 1360;
  o.height = 860;
  o.min_width = 900;
  o.min_height = 600;
  o.overlay_title_bar = true;
  // The splash page's own colour: the window never shows anything lighter
  // before the first page paints, nor between pages.
  o.background = "#0b1018";
  o.dark_theme = true;
  o.ipc = true;
  o.splash_layer = true;
  o.navigation_handler = [office](std::string_view requested) {
    return may_navigate(requested, office);
  };
  o.open_link_outside = [](std::string_view url) { open_outside(url); };
  // The web inspector is for the office's own developers, who ask for it.
  const char* developer = std::getenv("TAVO_DEVELOPER");
  o.developer_tools = developer && std::string_view(developer) == "1";
  return o;
}

std::string update_endpoint() { return config::update_endpoint(); }

UpdateSource update_source(bool endpoint_parsed, std::string_view public_key,
                           const std::optional<std::filesystem::path>& installed) {
  if (installed && fw::folder::owned_by_system(*installed)) return UpdateSource::package_manager;
  if (!endpoint_parsed || public_key.empty()) return UpdateSource::none;
  return UpdateSource::itself;
}

int report_build_failure(const fw::Error& error) {
  std::fprintf(stderr, "%s: %s\n", kBuildFailure, error.text.c_str());
  return 1;
}

}  // namespace tavo
