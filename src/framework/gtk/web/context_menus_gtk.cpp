// The context menus of the web views. A window's own page is an application,
// not a browser: its menu offers the edit commands that apply where the user
// clicked and, on a link, copying its address and opening it in the desktop's
// browser; never Back, Forward, Stop or Reload, which would take the window
// away from its page. The inspector's item is there only when the
// application turns its developer tools on. Browser tabs keep a browser's
// menu, less the items that would open a window of their own, which no tab
// rule would govern, and the downloads that every view cancels.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

constexpr const char* kCopyLinkLabel = "Copy Link Address";
constexpr const char* kOpenOutsideLabel = "Open Link in Browser";

// The items of a page's menu that act on the page in place.
bool page_item(WebKitContextMenuAction action, bool developer) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return developer;
    default:
      return false;
  }
}

// The items of a tab's menu that would escape the tab rules or do nothing.
bool escapes_tab(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    default:
      return false;
  }
}

// Keeps the items that `keep` accepts, and separators only between two kept
// items.
template <typename Keep>
void filter_menu(WebKitContextMenu* menu, Keep keep) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  bool after_item = false;
  WebKitContextMenuItem* separator = nullptr;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || separator)
        webkit_context_menu_remove(menu, item);
      else
        separator = item;
      continue;
    }
    if (keep(webkit_context_menu_item_get_stock_action(item))) {
      after_item = true;
      separator = nullptr;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (separator) webkit_context_menu_remove(menu, separator);
}

bool outside_link(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned, lower case
  if (!scheme) return false;
  std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto";
}

// Where "Open Link in Browser" reports its link: the window, by label, for
// the menu may outlive nothing but may be chosen after the window has gone.
struct OpenOutside {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void on_open_outside(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
  auto* d = static_cast<OpenOutside*>(data);
  auto core = d->core.lock();
  WindowEntry* entry = core ? core->find_window(d->label) : nullptr;
  if (!entry || !entry->open_link_outside || !parameter) return;
  try {
    entry->open_link_outside(g_variant_get_string(parameter, nullptr));
  } catch (...) {
  }
}

void on_copy_link(GSimpleAction*, GVariant* parameter, gpointer) noexcept {
  if (!parameter) return;
  if (GdkDisplay* display = gdk_display_get_default())
    gdk_clipboard_set_text(gdk_display_get_clipboard(display),
                           g_variant_get_string(parameter, nullptr));
}

// An item of our own that acts on the link, which it carries as its target.
// The action lives as long as the item, and its handler with it.
GObjectPtr<GSimpleAction> link_action() {
  return GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("link-item", G_VARIANT_TYPE_STRING));
}

WebKitContextMenuItem* link_item(const char* label, const char* link,
                                 const GObjectPtr<GSimpleAction>& action) {
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label,
                                                   g_variant_new_string(link));
}

gboolean on_page_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                      gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  const bool developer = entry->developer_tools;
  // The platform's own link item is replaced by one with the usual words.
  filter_menu(menu, [developer](WebKitContextMenuAction a) {
    return a != WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD && page_item(a, developer);
  });
  const char* link = webkit_hit_test_result_context_is_link(hit)
                         ? webkit_hit_test_result_get_link_uri(hit)
                         : nullptr;
  if (link && *link) {
    guint at = 0;
    auto copy = link_action();
    connect(copy.get(), "activate", on_copy_link, nullptr).release();
    webkit_context_menu_insert(menu, link_item(kCopyLinkLabel, link, copy), at++);
    if (entry->open_link_outside && outside_link(link) && entry->core) {
      auto open = link_action();
      connect(open.get(), "activate", on_open_outside,
              std::make_unique<OpenOutside>(OpenOutside{entry->core->self, entry->label}))
          .release();
      webkit_context_menu_insert(menu, link_item(kOpenOutsideLabel, link, open), at++);
    }
    if (webkit_context_menu_get_n_items(menu) > at)
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 static_cast<gint>(at));
  }
  // Nothing left to offer: no menu at all rather than an empty one.
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean on_tab_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                     gpointer) noexcept {
  filter_menu(menu, [](WebKitContextMenuAction a) { return !escapes_tab(a); });
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void shape_page_menus(WindowEntry& entry, const WindowOptions& options) {
  entry.open_link_outside = options.open_link_outside;
  entry.developer_tools = options.developer_tools;
  for (WebKitWebView* view : {entry.view, entry.splash}) {
    if (!view) continue;
    if (entry.developer_tools)
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    entry.signals.push_back(connect(view, "context-menu", on_page_menu, &entry));
  }
}

SignalConnection shape_tab_menu(WebKitWebView* view) {
  return connect(view, "context-menu", on_tab_menu, nullptr);
}

}  // namespace tavo::fw
