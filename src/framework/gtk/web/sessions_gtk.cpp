// The network sessions of child views, one for each store, with the store's
// data, cache and cookies on disk, the web views made on them, and the web
// processes started ahead of a store's first view.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"

namespace tavo::fw {

WebKitNetworkSession* session_for(AppCore& core, const StoreId& id) {
  auto& sessions = views(core).sessions;
  std::string hex = store_hex(id);
  if (auto it = sessions.find(hex); it != sessions.end()) return it->second.get();
  GObjectPtr<WebKitNetworkSession> session;
  if (core.data_dir) {
    std::filesystem::path root = *core.data_dir / "browser" / hex;
    std::error_code ec;
    std::filesystem::create_directories(root / "data", ec);
    std::filesystem::create_directories(root / "cache", ec);
    session = GObjectPtr<WebKitNetworkSession>::adopt(
        webkit_network_session_new((root / "data").c_str(), (root / "cache").c_str()));
    // Without a file of its own the cookie manager keeps cookies in memory
    // only, and a sign-in would not survive a restart.
    std::string cookies = (root / "data" / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_network_session_get_cookie_manager(session.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    // Without a data directory nothing can be kept; the store lives in memory.
    session = GObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
  }
  WebKitNetworkSession* raw = session.get();
  refuse_downloads(raw);
  sessions.emplace(std::move(hex), std::move(session));
  return raw;
}

namespace {

bool store_has_view(const BrowserViews& all, const std::string& hex) {
  return std::any_of(all.children.begin(), all.children.end(), [&](const auto& entry) {
    return entry.second->view && entry.second->store == hex;
  });
}

}  // namespace

// A store's first view waits for WebKit's first web process of its session,
// which is most of the time from a new tab to its page. A hidden view started
// ahead of it makes that process while nobody waits. It lies unseen where the
// tab will be, so that its first layout and paint, which hold the main loop
// for tens of milliseconds, are done too: the first tab takes that view over
// and only gives it its page and its place. Until then the process holds a
// blank page only. One process waits
// at a time, for the store asked about last: the office shows one project's
// browser at a time, and a process for each project it has shown would cost
// a whole web process apiece for tabs that may never open.
void App::warm_store(const StoreId& store) const {
  require_main_thread(*core_);
  BrowserViews& all = views(*core_);
  std::string hex = store_hex(store);
  if (all.warm.contains(hex) || all.warming.contains(hex) || store_has_view(all, hex)) return;
  all.warming.insert(hex);
  // An idle turn of the loop: whatever the window has to draw or answer
  // goes first.
  post([weak = weak(), hex, store] {
    auto live = weak.lock();
    if (!live) return;
    AppCore& core = live->core();
    BrowserViews& now = views(core);
    now.warming.erase(hex);
    if (now.warm.contains(hex) || store_has_view(now, hex)) return;
    // The spare of a store asked about before goes, and its process with it.
    for (auto& [other, spare] : now.warm) let_go_warm(std::move(spare));
    now.warm.clear();
    GtkWidget* widget = new_web_view(nullptr, session_for(core, store), "");
    auto view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(widget)));
    park_warm(core, view.get());
    webkit_web_view_load_uri(view.get(), "about:blank");
    now.warm.emplace(hex, std::move(view));
  });
}

GObjectPtr<WebKitWebView> take_warm(AppCore& core, const std::string& hex) {
  GObjectPtr<WebKitWebView> view;
  if (!core.browser_views) return view;
  auto& warm = core.browser_views->warm;
  if (auto it = warm.find(hex); it != warm.end()) {
    view = std::move(it->second);
    warm.erase(it);
  }
  return view;
}

void let_go_warm(GObjectPtr<WebKitWebView> view) {
  if (!view) return;
  auto* widget = GTK_WIDGET(view.get());
  if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_OVERLAY(parent))
    gtk_overlay_remove_overlay(GTK_OVERLAY(parent), widget);
}

void add_top_script(WebKitUserContentManager* content, const std::string& script) {
  if (script.empty()) return;
  std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, user_script.get());
}

GtkWidget* new_web_view(WebKitWebView* related, WebKitNetworkSession* session,
                        const std::string& script) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_top_script(content.get(), script);
  if (related)
    return GTK_WIDGET(g_object_new(walking_view_type(), "related-view", related,
                                   "user-content-manager", content.get(), nullptr));
  return GTK_WIDGET(g_object_new(walking_view_type(), "network-session", session,
                                 "user-content-manager", content.get(), nullptr));
}

}  // namespace tavo::fw
