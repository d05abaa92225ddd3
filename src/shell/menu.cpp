#include "shell/menu.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "framework/core/process/process.hpp"
#include "framework/core/text/script.hpp"
#include "framework/gtk/notification/notification.hpp"
#include "shell/engine.hpp"
#include "shell/zoom.hpp"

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

constexpr std::string_view kFolderNotOpened = "The TAVO Folder could not be opened.";

// Makes the folder when it is missing (the engine makes it only when it has
// something to keep, so a fresh install has none) and hands it to the
// desktop's opener. Runs on the blocking pool: the opener is waited for, so
// that a failure can be told to the user, who chose the item and would
// otherwise see nothing happen.
void open_folder(fw::App app, const std::filesystem::path& folder) {
  std::string problem;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    // Only the folder itself is narrowed: the engine's crash log in it is
    // the user's alone.
    if (!error)
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
    if (error) problem = "It could not be made: " + error.message() + ".";
  }
  if (problem.empty()) {
    auto code = fw::process::run_and_wait({.program = kOpener, .args = {folder.string()}},
                                          /*discard_stderr=*/true);
    if (!code)
      problem = "The desktop's file opener could not be started: " + code.error().text;
    else if (*code != 0)
      problem = "The desktop's file opener failed (exit code " + std::to_string(*code) + ").";
  }
  if (problem.empty()) return;
  (void)fw::show_notification(app, kFolderNotOpened, folder.string() + "\n" + problem);
}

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
           separator(), item("print", "Print…", "CmdOrCtrl+P"), separator(),
           standard(StandardItem::services), separator(), standard(StandardItem::hide),
           standard(StandardItem::hide_others), standard(StandardItem::show_all), separator(),
           standard(StandardItem::quit)}),
      MenuEntry::submenu(
          "Edit",
          {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
           standard(StandardItem::cut), standard(StandardItem::copy), standard(StandardItem::paste),
           standard(StandardItem::select_all), separator(), item("find", "Find…", "CmdOrCtrl+F")}),
      MenuEntry::submenu(
          "View",
          {item("office", "Office", "CmdOrCtrl+1"), item("town", "Town", "CmdOrCtrl+2"),
           item("edit-town", "Edit Town", "CmdOrCtrl+E"), separator(),
           // The choice made last is marked, so the menu shows the current one.
           MenuEntry::submenu("Graphics",
                              {choice("graphics:auto", "Auto"), separator(),
                               choice("graphics:low", "Low"), choice("graphics:medium", "Medium"),
                               choice("graphics:high", "High"), choice("graphics:ultra", "Ultra")}),
           separator(), item("zoom-in", "Zoom In", "CmdOrCtrl+Plus"),
           item("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
           item("actual-size", "Actual Size", "CmdOrCtrl+0"), separator(),
           item("reload", "Reload", "CmdOrCtrl+R"), standard(StandardItem::full_screen)}),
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
  // The page tools act on the page the user is in: the tab they clicked
  // into, or the office.
  if (id == "zoom-in" || id == "zoom-out" || id == "actual-size" || id == "find" || id == "print") {
    std::string page = app.focused_webview().value_or("main");
    if (id == "zoom-in")
      zoom::zoom_in(app, page);
    else if (id == "zoom-out")
      zoom::zoom_out(app, page);
    else if (id == "actual-size")
      zoom::actual_size(app, page);
    else if (id == "find")
      (void)app.find_in_page(page);
    else
      (void)app.print_page(page);
    return;
  }
  if (id == "reload") {
    if (!show_error_again(app)) app.eval("main", "location.reload()");
  } else if (id == "open-folder") {
    if (auto folder = product_folder(std::getenv("TAVO_HOME"), std::getenv("HOME")))
      (void)app.runtime().blocking([weak = app.weak(), folder = std::move(*folder)] {
        if (auto live = weak.lock()) open_folder(*live, folder);
      });
  }
}

}  // namespace tavo::menu
