#pragma once
// The application menu as plain data, free of any toolkit: submenus of the
// application's own items, separators and the platform's standard items. The
// shell describes its menu with these; the framework turns the description
// into the platform's menu (menu_gtk.cpp on Linux) and reports a chosen own
// item to one application-wide listener by the item's identifier.
//
// Accelerators use the menu service's portable notation: modifiers and a key
// joined by "+", where "CmdOrCtrl" is the Command key on macOS and Control
// elsewhere ("CmdOrCtrl+,", "CmdOrCtrl+Shift+R", "F11").

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::fw {

class App;

// The platform's predefined items. Each platform gives them its own labels,
// accelerators and behaviour; a platform without an item leaves it out of the
// menu (and a separator that would then stand next to another one, or at
// either end of a submenu, goes with it).
enum class StandardItem {
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  full_screen,
  minimize,
  maximize,
  close_window,
};

struct MenuEntry {
  enum class Kind { item, separator, standard, submenu };

  Kind kind = Kind::separator;
  std::string id;           // own items: what the listener receives
  std::string label;        // own items and submenus
  std::string accelerator;  // own items; empty for none
  StandardItem standard = StandardItem::about;
  std::vector<MenuEntry> entries;  // submenus
  // Own items: the items of one submenu that share a non-empty group are
  // choices of which one is marked, the one chosen last (at first the
  // group's first item). Empty: a plain item without a mark.
  std::string group;

  // A plain, enabled item without a check mark.
  static MenuEntry item(std::string id, std::string label, std::string accelerator = {}) {
    MenuEntry e;
    e.kind = Kind::item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
  }
  // An item that is one of the choices of `group`.
  static MenuEntry choice(std::string group, std::string id, std::string label) {
    MenuEntry e = item(std::move(id), std::move(label));
    e.group = std::move(group);
    return e;
  }
  static MenuEntry separator() { return MenuEntry{}; }
  static MenuEntry standard_item(StandardItem which) {
    MenuEntry e;
    e.kind = Kind::standard;
    e.standard = which;
    return e;
  }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.kind = Kind::submenu;
    e.label = std::move(label);
    e.entries = std::move(entries);
    return e;
  }
};

// The top-level submenus, in order.
struct Menu {
  std::vector<MenuEntry> submenus;
};

// Receives the identifier of every own item the user chooses, on the main
// thread. Standard items never reach it: the framework performs them.
using MenuListener = std::function<void(App, std::string_view id)>;

}  // namespace tavo::fw
