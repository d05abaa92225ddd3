// The application menu on GTK: a GMenu model with one application action per
// item. A window whose page runs under its title bar shows the menu from its
// primary menu button (F10 opens it); any other main window shows it as a
// menu bar. The model is also the application's published menu bar, which
// desktops with a global menu show instead.
//
// Own items report their identifier to the application's menu listener. The
// standard items are performed here, with their Linux meaning; Services,
// Hide Others and Show All exist only on macOS and are left out.

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

struct ItemData {
  AppCore* core;  // lives for the whole process
  std::string id;
};

void on_item(GSimpleAction*, GVariant*, gpointer data) noexcept {
  auto* item = static_cast<ItemData*>(data);
  AppCore& core = *item->core;
  if (!core.menu_listener) return;
  // Copied first: the listener may replace itself.
  MenuListener listener = core.menu_listener;
  std::string id = item->id;
  try {
    listener(core.handle(), id);
  } catch (...) {
    // A menu event reports nothing; nothing may unwind into GLib.
  }
}

// A choice of a group: the action's state marks it, and the listener hears
// the item's identifier, each time it is chosen, the marked one included.
void on_choice(GSimpleAction* action, GVariant* parameter, gpointer data) noexcept {
  if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  g_simple_action_set_state(action, parameter);
  AppCore& core = *static_cast<AppCore*>(data);
  if (!core.menu_listener) return;
  MenuListener listener = core.menu_listener;
  std::string id = g_variant_get_string(parameter, nullptr);
  try {
    listener(core.handle(), id);
  } catch (...) {
    // A menu event reports nothing; nothing may unwind into GLib.
  }
}

GtkWindow* active_window(AppCore& core) {
  if (GtkWindow* w = gtk_application_get_active_window(core.gapp)) return w;
  WindowEntry* e = core.find_window("main");
  return e ? e->window : nullptr;
}

// The web view that has the keyboard: a browser tab, a pop-up's page or the
// office itself. The edit commands act on it.
WebKitWebView* focused_view(AppCore& core) {
  GtkWindow* window = active_window(core);
  if (!window) return nullptr;
  for (GtkWidget* w = gtk_window_get_focus(window); w; w = gtk_widget_get_parent(w))
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  for (auto& [label, e] : core.windows)
    if (e->window == window) return e->view;
  return nullptr;
}

void edit(AppCore& core, const char* command) {
  if (WebKitWebView* view = focused_view(core))
    webkit_web_view_execute_editing_command(view, command);
}

// The About dialog: the program's name, version, icon, what it is, its home
// page and its licence. GTK's licence list knows a few licences by name; any
// other is shown as its text.
void show_about(AppCore& core, GtkWindow* parent) {
  const Context& c = core.context;
  // GTK 4.8 tells screen readers nothing of what this window is; named a
  // dialog, it is announced as one.
  GtkWidget* about = GTK_WIDGET(
      g_object_new(GTK_TYPE_ABOUT_DIALOG, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, c.product_name.c_str());
  gtk_about_dialog_set_version(dialog, c.version.c_str());
  gtk_about_dialog_set_logo_icon_name(dialog, c.identifier.c_str());
  if (!c.description.empty()) gtk_about_dialog_set_comments(dialog, c.description.c_str());
  if (!c.homepage.empty()) gtk_about_dialog_set_website(dialog, c.homepage.c_str());
  struct Known {
    const char* spdx;
    GtkLicense license;
  };
  static constexpr Known kKnown[] = {
      {"GPL-2.0-or-later", GTK_LICENSE_GPL_2_0},
      {"GPL-3.0-or-later", GTK_LICENSE_GPL_3_0},
      {"LGPL-2.1-or-later", GTK_LICENSE_LGPL_2_1},
      {"LGPL-3.0-or-later", GTK_LICENSE_LGPL_3_0},
      {"MIT", GTK_LICENSE_MIT_X11},
      {"Apache-2.0", GTK_LICENSE_APACHE_2_0},
      {"BSD-3-Clause", GTK_LICENSE_BSD_3},
      {"MPL-2.0", GTK_LICENSE_MPL_2_0},
  };
  GtkLicense license = GTK_LICENSE_CUSTOM;
  for (const auto& k : kKnown)
    if (c.license == k.spdx) license = k.license;
  if (license != GTK_LICENSE_CUSTOM) {
    gtk_about_dialog_set_license_type(dialog, license);
  } else if (!c.license.empty()) {
    std::string text = "Licence: " + c.license;
    gtk_about_dialog_set_license(dialog, text.c_str());
  }
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  gtk_window_set_hide_on_close(GTK_WINDOW(about), FALSE);
  gtk_window_present(GTK_WINDOW(about));
  // GTK gives the focus to the first label, the name, which it then shows
  // selected; the dialog's own close button is where the focus belongs.
  gtk_window_set_focus(GTK_WINDOW(about), nullptr);
}

void perform(AppCore& core, StandardItem which) {
  GtkWindow* window = active_window(core);
  switch (which) {
    case StandardItem::about:
      show_about(core, window);
      break;
    case StandardItem::hide:
      // The nearest Linux has to hiding an application: every window of it
      // goes to the task bar, whence the user brings it back.
      for (GList* l = gtk_application_get_windows(core.gapp); l; l = l->next)
        gtk_window_minimize(GTK_WINDOW(l->data));
      break;
    case StandardItem::quit:
      core.handle().quit();
      break;
    case StandardItem::undo:
      edit(core, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardItem::redo:
      edit(core, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardItem::cut:
      edit(core, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardItem::copy:
      edit(core, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardItem::paste:
      edit(core, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardItem::select_all:
      edit(core, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardItem::full_screen:
      if (!window) break;
      if (gtk_window_is_fullscreen(window))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
    case StandardItem::minimize:
      if (window) gtk_window_minimize(window);
      break;
    case StandardItem::maximize:
      if (!window) break;
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      break;
    case StandardItem::close_window:
      if (window) gtk_window_close(window);
      break;
    case StandardItem::services:
    case StandardItem::hide_others:
    case StandardItem::show_all:
      break;
  }
}

struct StandardData {
  AppCore* core;
  StandardItem which;
};

void on_standard(GSimpleAction*, GVariant*, gpointer data) noexcept {
  auto* d = static_cast<StandardData*>(data);
  perform(*d->core, d->which);
}

// How each standard item looks on Linux. `bound` says whether the window
// takes the accelerator itself: the edit keys are only shown, because the web
// view has the same keys built in and a page that handles them (an editor
// with its own undo) must still see them first.
struct Standard {
  const char* action;  // without the "app." prefix
  std::string label;
  const char* accelerator;
  bool bound;
};

std::optional<Standard> standard(const AppCore& core, StandardItem which) {
  const std::string& name = core.context.product_name;
  switch (which) {
    case StandardItem::about:
      return Standard{"about", "About " + name, nullptr, false};
    case StandardItem::hide:
      return Standard{"hide", "Hide " + name, nullptr, false};
    case StandardItem::quit:
      return Standard{"quit", "Quit", "<Control>q", true};
    case StandardItem::undo:
      return Standard{"undo", "Undo", "<Control>z", false};
    case StandardItem::redo:
      return Standard{"redo", "Redo", "<Shift><Control>z", false};
    case StandardItem::cut:
      return Standard{"cut", "Cut", "<Control>x", false};
    case StandardItem::copy:
      return Standard{"copy", "Copy", "<Control>c", false};
    case StandardItem::paste:
      return Standard{"paste", "Paste", "<Control>v", false};
    case StandardItem::select_all:
      return Standard{"select-all", "Select All", "<Control>a", false};
    case StandardItem::full_screen:
      return Standard{"full-screen", "Full Screen", "F11", true};
    case StandardItem::minimize:
      return Standard{"minimize", "Minimize", nullptr, false};
    case StandardItem::maximize:
      return Standard{"maximize", "Maximize", nullptr, false};
    case StandardItem::close_window:
      return Standard{"close-window", "Close Window", "<Control>w", true};
    case StandardItem::services:
    case StandardItem::hide_others:
    case StandardItem::show_all:
      return std::nullopt;  // macOS only
  }
  return std::nullopt;
}

// "CmdOrCtrl+Shift+R" in GTK's notation, "<Control><Shift>r". A key of one
// character is named by its key symbol ("," is "comma"); longer keys ("F11")
// are taken as GTK names them. None for a modifier it does not know, or when
// GTK cannot parse the result.
std::optional<std::string> gtk_accelerator(std::string_view portable) {
  // The key is what follows the last "+" that is not itself the key.
  std::size_t cut =
      portable.size() > 1 ? portable.rfind('+', portable.size() - 2) : std::string_view::npos;
  std::string_view key = cut == std::string_view::npos ? portable : portable.substr(cut + 1);
  std::string_view mods =
      cut == std::string_view::npos ? std::string_view{} : portable.substr(0, cut);
  std::string accel;
  while (!mods.empty()) {
    std::size_t plus = mods.find('+');
    std::string_view part = mods.substr(0, plus);
    mods = plus == std::string_view::npos ? std::string_view{} : mods.substr(plus + 1);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      accel += "<Control>";
    else if (part == "Shift")
      accel += "<Shift>";
    else if (part == "Alt" || part == "Option")
      accel += "<Alt>";
    else if (part == "Super" || part == "Meta")
      accel += "<Super>";
    else
      return std::nullopt;
  }
  if (key.size() == 1) {
    auto c = static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0])));
    const char* name = gdk_keyval_name(gdk_unicode_to_keyval(c));
    if (!name) return std::nullopt;
    accel += name;
  } else if (gdk_keyval_from_name(std::string(key).c_str()) == GDK_KEY_VoidSymbol) {
    // The portable notation capitalises named keys ("Plus") that GTK names
    // in lower case ("plus").
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    accel += lower;
  } else {
    accel += key;
  }
  guint keyval = 0;
  GdkModifierType parsed{};
  if (key.empty() || !gtk_accelerator_parse(accel.c_str(), &keyval, &parsed) || keyval == 0)
    return std::nullopt;
  return accel;
}

class MenuMaker {
 public:
  explicit MenuMaker(AppCore& core) : core_(core) {}

  Result<GObjectPtr<GMenu>> submenu(const std::vector<MenuEntry>& entries) {
    auto menu = GObjectPtr<GMenu>::adopt(g_menu_new());
    // The detailed action of each group of choices in this submenu.
    std::map<std::string, std::string> groups;
    // Separators are GTK's sections; an empty section (a separator beside a
    // left-out item) is dropped, so no two lines ever meet.
    auto section = GObjectPtr<GMenu>::adopt(g_menu_new());
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
        g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
      section = GObjectPtr<GMenu>::adopt(g_menu_new());
    };
    for (const MenuEntry& entry : entries) {
      switch (entry.kind) {
        case MenuEntry::Kind::separator:
          close_section();
          break;
        case MenuEntry::Kind::submenu: {
          TAVO_TRY(inner, submenu(entry.entries));
          g_menu_append_submenu(section.get(), entry.label.c_str(), G_MENU_MODEL(inner->get()));
          break;
        }
        case MenuEntry::Kind::item:
          if (entry.group.empty()) {
            TAVO_CHECK(own_item(section.get(), entry));
          } else {
            choice_item(section.get(), entry, groups);
          }
          break;
        case MenuEntry::Kind::standard:
          standard_item(section.get(), entry.standard);
          break;
      }
    }
    close_section();
    return menu;
  }

 private:
  Result<void> own_item(GMenu* section, const MenuEntry& entry) {
    std::optional<std::string> accel;
    if (!entry.accelerator.empty()) {
      accel = gtk_accelerator(entry.accelerator);
      if (!accel) return fail("The menu accelerator " + entry.accelerator + " cannot be used.");
    }
    // Identifiers such as "graphics:auto" are not valid action names, so each
    // item gets a numbered action and keeps its identifier beside it.
    std::string action = "menu-item-" + std::to_string(next_++);
    auto a = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(action.c_str(), nullptr));
    // The action lives as long as the application, and the handler with it.
    connect(a.get(), "activate", on_item, std::make_unique<ItemData>(ItemData{&core_, entry.id}))
        .release();
    g_action_map_add_action(G_ACTION_MAP(core_.gapp), G_ACTION(a.get()));
    std::string detailed = "app." + action;
    g_menu_append(section, entry.label.c_str(), detailed.c_str());
    const char* accels[] = {accel ? accel->c_str() : nullptr, nullptr};
    gtk_application_set_accels_for_action(core_.gapp, detailed.c_str(), accels);
    return {};
  }

  // GTK draws the items of one stateful action with a string target as radio
  // items, the one whose target is the state marked.
  void choice_item(GMenu* section, const MenuEntry& entry,
                   std::map<std::string, std::string>& groups) {
    auto found = groups.find(entry.group);
    if (found == groups.end()) {
      std::string action = "menu-choice-" + std::to_string(next_++);
      auto a = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new_stateful(
          action.c_str(), G_VARIANT_TYPE_STRING, g_variant_new_string(entry.id.c_str())));
      connect(a.get(), "activate", on_choice, &core_).release();
      g_action_map_add_action(G_ACTION_MAP(core_.gapp), G_ACTION(a.get()));
      found = groups.emplace(entry.group, "app." + action).first;
    }
    auto item = GObjectPtr<GMenuItem>::adopt(g_menu_item_new(entry.label.c_str(), nullptr));
    g_menu_item_set_action_and_target_value(item.get(), found->second.c_str(),
                                            g_variant_new_string(entry.id.c_str()));
    g_menu_append_item(section, item.get());
  }

  void standard_item(GMenu* section, StandardItem which) {
    auto look = standard(core_, which);
    if (!look) return;
    auto a = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(look->action, nullptr));
    connect(a.get(), "activate", on_standard,
            std::make_unique<StandardData>(StandardData{&core_, which}))
        .release();
    g_action_map_add_action(G_ACTION_MAP(core_.gapp), G_ACTION(a.get()));
    std::string detailed = std::string("app.") + look->action;
    auto item =
        GObjectPtr<GMenuItem>::adopt(g_menu_item_new(look->label.c_str(), detailed.c_str()));
    if (look->accelerator && !look->bound)
      g_menu_item_set_attribute(item.get(), "accel", "s", look->accelerator);
    g_menu_append_item(section, item.get());
    const char* accels[] = {look->bound ? look->accelerator : nullptr, nullptr};
    gtk_application_set_accels_for_action(core_.gapp, detailed.c_str(), accels);
  }

  AppCore& core_;
  int next_ = 0;
};

}  // namespace

Result<void> App::set_menu(const Menu& menu) const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  if (!core.gapp) return fail("The application is not running.");
  MenuMaker maker(core);
  auto bar = GObjectPtr<GMenu>::adopt(g_menu_new());
  for (const MenuEntry& top : menu.submenus) {
    if (top.kind != MenuEntry::Kind::submenu) return fail("The menu bar holds only submenus.");
    TAVO_TRY(sub, maker.submenu(top.entries));
    g_menu_append_submenu(bar.get(), top.label.c_str(), G_MENU_MODEL(sub->get()));
  }
  gtk_application_set_menubar(core.gapp, G_MENU_MODEL(bar.get()));
  if (WindowEntry* e = core.find_window("main");
      e && e->window && GTK_IS_APPLICATION_WINDOW(e->window)) {
    // An empty title bar hides a menu bar, and one set after the window is
    // realised never shows; the title strip's menu button always does.
    bool strip = e->chrome_end != nullptr;
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(e->window), !strip);
    if (strip) add_menu_button(*e, G_MENU_MODEL(bar.get()));
  }
  return {};
}

void App::on_menu_event(MenuListener listener) const { core_->menu_listener = std::move(listener); }

}  // namespace tavo::fw
