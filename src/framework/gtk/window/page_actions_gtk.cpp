// The actions that a window's built-in pages ask the application for, such as
// the Retry of an error page. A built-in page never goes anywhere by itself:
// where Retry leads is the application's to know, so no address that a page
// carries can be followed.

#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

constexpr const char* kPageActionHandler = "tavoPage";

void on_page_action(WebKitUserContentManager*, JSCValue* value, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->on_page_action || !entry->view || !jsc_value_is_string(value)) return;
  // The handler lives in the page's own world, where every document of the
  // view can post to it; only a built-in page at the top is heard. Such a
  // page holds no frames, and no page can send the view to one.
  const char* uri = webkit_web_view_get_uri(entry->view);
  const std::string own = std::string(kAssetOrigin) + "/";
  if (!uri || !std::string_view(uri).starts_with(own)) return;
  GCharPtr action(jsc_value_to_string(value));
  try {
    entry->on_page_action(action.get());
  } catch (...) {
  }
}

}  // namespace

void hear_page_actions(WindowEntry& entry, const WindowOptions& options) {
  if (!options.on_page_action) return;
  entry.on_page_action = options.on_page_action;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry.view);
  webkit_user_content_manager_register_script_message_handler(content, kPageActionHandler, nullptr);
  std::string signal = std::string("script-message-received::") + kPageActionHandler;
  entry.signals.push_back(connect(content, signal.c_str(), on_page_action, &entry));
}

}  // namespace tavo::fw
