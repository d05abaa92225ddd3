// Top-level documents of other origins, refused inside the web process.
//
// The guard script (app_gtk.cpp) hears the top-level navigations that the
// page's own documents start, but the page's navigation API says nothing of
// those that a frame of another origin starts (top.location from a framed
// site, or from an opaque sandboxed frame), nor of a server's redirect: such
// a request used to leave with the office's cookies, which do not tell ports
// apart, and was only refused once its answer came. So the view also carries
// a content-blocking rule list, compiled once the application sends the
// window to its page: every top-level web document is blocked except those of
// that page's origin. The web process applies it to each request before the
// request exists, redirected ones included; frames keep loading whatever
// they show, and the built-in pages and the bridge, which are not on the
// web, are left alone.
//
// A blocked document reaches the view as a failed load. Nothing was fetched,
// so nothing is lost; what the user started is still handed to the window's
// navigation handler (which opens links outside), but once per real press at
// most: a frame that loops over top.location after one click opens one
// browser tab, and without a press nothing is opened at all.

#include "framework/gtk/window/top_navigation_filter_gtk.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "url/url.hpp"

namespace tavo::fw {

struct TopNavigations {
  GObjectPtr<WebKitUserContentFilterStore> store;
  std::string identifier;   // of the window's rule list in the store
  std::string origin;       // whose documents the installed rules let through; empty: no rules
  unsigned generation = 0;  // of the last load asked for: older compilations are dropped
  std::string page;         // the origin of the last page the application sent the view to

  // Real presses (buttons, keys, touches) on the view so far, and the press
  // that last handed a refused document to the handler.
  unsigned presses = 0;
  unsigned handed = 0;
  // The last navigation request that carried the user's gesture, with the
  // press it came after, and the last redirect (with its press, or zero
  // without a gesture). A refusal names the document it refused, or, for a
  // redirect, the document that was redirected.
  std::string gesture_uri;
  unsigned gesture_press = 0;
  std::string redirect_uri;
  unsigned redirect_press = 0;
};

namespace {

// WebKit's code for a load that a content blocker stopped. The public
// enumeration of policy errors does not list it.
constexpr int kBlockedByContentBlocker = 104;

// The origin of a web address, or nothing for any other URL.
std::optional<std::string> web_origin(std::string_view text) {
  auto url = url::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return url->origin();
}

// The rule list: block every top-level document on the web, then let the
// given origin's through. A URL of that origin always goes on with a slash
// after the port, so "http://127.0.0.1:4000" never covers port 40000.
std::string rules_for(const std::string& origin) {
  std::string pattern = "^";
  for (char c : origin) {
    const bool plain = g_ascii_isalnum(c) || c == ':' || c == '/' || c == '-';
    if (!plain) pattern += '\\';
    pattern += c;
  }
  pattern += '/';
  nlohmann::json block = {
      {"trigger",
       {{"url-filter", "^https?:"}, {"resource-type", nlohmann::json::array({"top-document"})}}},
      {"action", {{"type", "block"}}}};
  nlohmann::json own = {{"trigger", {{"url-filter", pattern}}},
                        {"action", {{"type", "ignore-previous-rules"}}}};
  return nlohmann::json::array({std::move(block), std::move(own)}).dump();
}

void begin_load(WindowEntry& entry, const std::string& url) {
  entry.navigated = true;
  load_own(entry, entry.view, url);
}

// A compilation under way, for the load that waits on it.
struct Pending {
  std::weak_ptr<AppCore> core;
  std::string label;
  unsigned generation;
  std::string url;
  std::string origin;
};

void on_saved(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* raw = nullptr;
  auto filter =
      std::unique_ptr<WebKitUserContentFilter, FreeWith<webkit_user_content_filter_unref>>(
          webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                       result, &raw));
  GErrorPtr error(raw);
  auto core = pending->core.lock();
  WindowEntry* entry = core ? core->find_window(pending->label) : nullptr;
  if (!entry || !entry->view || !entry->top || entry->top->generation != pending->generation)
    return;
  if (filter) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry->view);
    webkit_user_content_manager_remove_all_filters(content);
    webkit_user_content_manager_add_filter(content, filter.get());
    entry->top->origin = pending->origin;
  }
  // Rules that could not be written (a cache directory that cannot be
  // made) leave the older check: the window's handler still refuses the
  // answer of a document of another origin before it is shown.
  begin_load(*entry, pending->url);
}

// The user's own input on the view, seen before the page gets it.
gboolean on_input(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      ++entry->top->presses;
      break;
    default:
      break;
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer data) noexcept {
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByContentBlocker)) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  TopNavigations& top = *entry->top;
  std::string refused = uri ? uri : "";
  unsigned press = 0;
  if (refused == top.gesture_uri) press = top.gesture_press;
  if (web_origin(refused) == std::optional(top.origin)) {
    // The window's own origin is never blocked: what was refused is where
    // it redirected to, with the gesture of the redirect or of the request
    // that was redirected.
    refused = top.redirect_uri;
    press = std::max(press, top.redirect_press);
  }
  top.gesture_uri.clear();
  top.redirect_uri.clear();
  if (press > top.handed && !refused.empty() && entry->navigation) {
    top.handed = press;
    try {
      // The handler opens the document outside, or drops it. Whatever it
      // says, the rules stand: it never sees the window's own origin here.
      entry->navigation(refused);
    } catch (...) {
    }
  }
  // Handled: the view keeps its page, and no error page takes its place.
  return TRUE;
}

}  // namespace

void filter_top_navigations(AppCore& core, WindowEntry& entry) {
  auto top = std::make_shared<TopNavigations>();
  GCharPtr dir(g_build_filename(g_get_user_cache_dir(), core.context.identifier.c_str(),
                                "navigation-filters", nullptr));
  top->store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
      webkit_user_content_filter_store_new(dir.get()));
  top->identifier = "top-documents-" + entry.label;
  entry.top = std::move(top);

  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  entry.signals.push_back(connect(GTK_EVENT_CONTROLLER_LEGACY(input), "event", on_input, &entry));
  gtk_widget_add_controller(GTK_WIDGET(entry.view), input);  // the view owns it
  entry.signals.push_back(connect(entry.view, "load-failed", on_load_failed, &entry));
}

void load_top_level(AppCore& core, WindowEntry& entry, const std::string& url) {
  TopNavigations* top = entry.top.get();
  if (!top) return begin_load(entry, url);
  ++top->generation;
  auto origin = web_origin(url);
  top->page = origin.value_or("");
  if (!origin || *origin == top->origin) return begin_load(entry, url);
  std::string rules = rules_for(*origin);
  GBytesPtr bytes(g_bytes_new(rules.data(), rules.size()));
  auto* pending = new Pending{core.self, entry.label, top->generation, url, *origin};
  webkit_user_content_filter_store_save(top->store.get(), top->identifier.c_str(), bytes.get(),
                                        nullptr, on_saved, pending);
}

bool may_hand_off(WindowEntry& entry, std::string_view uri) {
  TopNavigations* top = entry.top.get();
  if (!top) return true;
  auto origin = web_origin(uri);
  if (origin && !top->page.empty() && *origin == top->page) return true;
  if (top->presses <= top->handed) return false;
  top->handed = top->presses;
  return true;
}

void note_navigation_action(WindowEntry& entry, WebKitNavigationAction* action) {
  TopNavigations* top = entry.top.get();
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!top || !uri) return;
  const unsigned press = webkit_navigation_action_is_user_gesture(action) ? top->presses : 0;
  if (webkit_navigation_action_is_redirect(action)) {
    top->redirect_uri = uri;
    top->redirect_press = press;
  } else if (press) {
    top->gesture_uri = uri;
    top->gesture_press = press;
  }
}

}  // namespace tavo::fw
