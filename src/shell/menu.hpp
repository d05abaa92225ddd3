#pragma once
// The application menu. Most of the shell's own items only forward their
// identifier to the office page, which owns their meaning; "reload" reloads
// the page and "open-folder" opens the product folder in the file browser.
// Everything runs on the main thread but the folder's opening, which waits
// for the opener on the blocking pool.

#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/gtk/app/app.hpp"
#include "framework/gtk/menu/menu_model.hpp"

namespace tavo::menu {

// The menu: five submenus of own and standard items. The description cannot
// fail; the menu service's errors come when the set-up hook installs it.
fw::Menu build(fw::App app);

// Handles the own item `id` of a menu event. With no main web view nothing
// happens, whatever the item.
void on_event(fw::App app, std::string_view id);

// The product folder: `tavo_home` when the variable is set (whatever its
// value), else ".tavo" in `home`; none when neither is set.
std::optional<std::filesystem::path> product_folder(const char* tavo_home, const char* home);

}  // namespace tavo::menu
