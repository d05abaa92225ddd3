#include "shell/menu.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "framework/core/process/process.hpp"
#include "framework/core/text/script.hpp"
#include "shell/engine.hpp"

namespace tavo::menu {

namespace {

using fw::MenuEntry;
using fw::StandardItem;

// The own items whose meaning belongs to the office page.
constexpr std::array<std::string_view, 10> kForwarded = {
    "settings",     "office",          "town",          "edit-town",      "tour", "graphics:auto",
    "graphics:low", "graphics:medium", "graphics:high", "graphics:ultra",
};

// The opener of the desktop, found through the search path.
constexpr const char* kOpener = "xdg-open";

}  // namespace

fw::Menu build(fw::App) {
  auto standard = MenuEntry::standard_item;
  auto separator = MenuEntry::separator;
  auto item = [](std::string id, std::string label, std::string accelerator = {}) {
    return MenuEntry::item(std::move(id), std::move(label), std::move(accelerator));
  };
  auto choice = [](std::string id, std::string label) {
    return MenuEntry::choice("graphics", std::move(id), std::move(label));
  };
  return fw::Menu{{
      MenuEntry::submenu(
          "TAVO Office",
          {standard(StandardItem::about), separator(), item("settings", "Settings…", "CmdOrCtrl+,"),
           separator(), standard(StandardItem::services), separator(), standard(StandardItem::hide),
           standard(StandardItem::hide_others), standard(StandardItem::show_all), separator(),
           standard(StandardItem::quit)}),
      MenuEntry::submenu("Edit",
                         {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
                          standard(StandardItem::cut), standard(StandardItem::copy),
                          standard(StandardItem::paste), standard(StandardItem::select_all)}),
      MenuEntry::submenu(
          "View",
          {item("office", "Office", "CmdOrCtrl+1"), item("town", "Town", "CmdOrCtrl+2"),
           item("edit-town", "Edit Town", "CmdOrCtrl+E"), separator(),
           // The choice made last is marked, so the menu shows the current one.
           MenuEntry::submenu("Graphics",
                              {choice("graphics:auto", "Auto"), separator(),
                               choice("graphics:low", "Low"), choice("graphics:medium", "Medium"),
                               choice("graphics:high", "High"), choice("graphics:ultra", "Ultra")}),
           separator(), item("reload", "Reload", "CmdOrCtrl+R"),
           standard(StandardItem::full_screen)}),
      MenuEntry::submenu("Window",
                         {standard(StandardItem::minimize), standard(StandardItem::maximize),
                          separator(), standard(StandardItem::close_window)}),
      MenuEntry::submenu(
          "Help", {item("tour", "Guided Tour"), item("open-folder", "Open the TAVO Folder")}),
  }};
}

std::optional<std::filesystem::path> product_folder(const char* tavo_home, const char* home) {
  if (tavo_home) return std::filesystem::path(tavo_home);
  if (home) return std::filesystem::path(home) / ".tavo";
  return std::nullopt;
}

void on_event(fw::App app, std::string_view id) {
  if (!app.has_webview("main")) return;
  for (std::string_view forwarded : kForwarded) {
    if (id == forwarded) {
      app.eval("main", fw::guarded_call("window.tavoMenu", fw::json_literal(id)));
      return;
    }
  }
  if (id == "reload") {
    if (!show_error_again(app)) app.eval("main", "location.reload()");
  } else if (id == "open-folder") {
    // The folder is only opened, never made: a missing one is the opener's
    // to report.
    if (auto folder = product_folder(std::getenv("TAVO_HOME"), std::getenv("HOME")))
      fw::process::start_detached({.program = kOpener, .args = {folder->string()}});
  }
}

}  // namespace tavo::menu
