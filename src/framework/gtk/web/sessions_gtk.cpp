// The network sessions of child views, one for each store, with the store's
// data, cache and cookies on disk.

#include <filesystem>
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

}  // namespace tavo::fw
