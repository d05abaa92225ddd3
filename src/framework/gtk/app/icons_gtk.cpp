// The application's icon for every window, from the built-in resources.

#include <mutex>
#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"

extern "C" void tavo_icons_register_resource(void);

namespace tavo::fw {

namespace {

// The window icon is kept under this prefix by the name the record gives it.
constexpr const char* kWindowIconPrefix = "/tavo/icons/window/";

void register_icons_once() {
  static std::once_flag once;
  std::call_once(once, [] { tavo_icons_register_resource(); });
}

}  // namespace

Result<void> check_window_icon(const Context& context) {
  register_icons_once();
  std::string resource = kWindowIconPrefix + context.window_icon;
  if (context.window_icon.empty() ||
      !g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                            nullptr))
    return fail("the window icon \"" + context.window_icon + "\" is not built into the program");
  return {};
}

void install_app_icon(AppCore& core) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  register_icons_once();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  // The icons are named by the application identifier, as an installed
  // desktop entry names them, so desktops that match windows to entries by
  // that name find the same picture. A resource path stands for the hicolor
  // theme itself: its size folders sit right under it.
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), "/tavo/icons/hicolor");
  gtk_window_set_default_icon_name(core.context.identifier.c_str());
}

}  // namespace tavo::fw
