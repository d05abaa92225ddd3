// The application's icon for every window, from the built-in resources.

#include "framework/app_core_gtk.hpp"

extern "C" void tavo_icons_register_resource(void);

namespace tavo::fw {

void install_app_icon(AppCore& core) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  tavo_icons_register_resource();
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
