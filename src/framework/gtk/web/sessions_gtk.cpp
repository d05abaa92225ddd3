// The network sessions of child views, one for each store, with the store's
// data, cache and cookies on disk, and the web views made on them.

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

GtkWidget* new_web_view(WebKitWebView* related, WebKitNetworkSession* session,
                        const std::string& script) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!script.empty()) {
    std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> user_script(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), user_script.get());
  }
  if (related)
    return GTK_WIDGET(g_object_new(walking_view_type(), "related-view", related,
                                   "user-content-manager", content.get(), nullptr));
  return GTK_WIDGET(g_object_new(walking_view_type(), "network-session", session,
                                 "user-content-manager", content.get(), nullptr));
}

}  // namespace tavo::fw
