// The window's navigation policy on WebKitGTK: every top-level navigation
// of its views put to the window's handler, and downloads refused.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"
#include "framework/gtk/window/top_navigation_filter_gtk.hpp"

namespace tavo::fw {

namespace {

// Whether the application itself sent `view` to the built-in page `uri`;
// if so, that load is taken off the list with those sent before it.
bool take_own_load(WindowEntry& entry, WebKitWebView* view, std::string_view uri) {
  auto& loads = entry.own_loads;
  for (auto it = loads.begin(); it != loads.end(); ++it) {
    if (it->first != view || it->second != uri) continue;
    loads.erase(
        std::remove_if(loads.begin(), it + 1, [view](const auto& l) { return l.first == view; }),
        it + 1);
    return true;
  }
  return false;
}

// Decides a navigation with the window's handler.
//
// WebKit asks about every frame's navigations alike and does not say which
// frame a navigation is for, while the handler is about the top-level page
// only. So the question is put at three points. The window's own documents
// carry a script that hears each of their top-level navigations before it
// starts (guard_top_navigations): one to another origin is stopped there and
// put to the handler, before any request leaves. What a frame can show (the
// web, the embedded pages) otherwise goes ahead, and its response is put to
// the handler if it turns out to be the top-level document; a frame's own
// document is left alone. Anything else (mail links, files, other programs'
// schemes) has no response to wait for and is decided at once.
bool decide(WindowEntry& entry, WebKitWebView* view, const char* uri) {
  // The blank page a view waits on under its splash is the framework's own.
  if (entry.splash && !entry.navigated && uri && std::string_view(uri) == "about:blank")
    return true;
  // A built-in page is shown only where the application itself loaded it;
  // whoever else asks for one (the page, a frame, a link, a step back in the
  // history) is refused, so no document can put words or an address of its
  // own into a page of the trusted origin.
  if (uri && is_asset_address(uri)) return take_own_load(entry, view, uri);
  if (uri && !may_hand_off(entry, uri)) return false;
  try {
    return uri && entry.navigation(uri);
  } catch (...) {
    return false;
  }
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept {
  webkit_download_cancel(download);
}

// The top-level half of the navigation policy, run inside the page.
//
// The page's navigation API announces every navigation of the top-level
// document before it starts, whoever started it: a link, a form, a script,
// a frame of the page's own origin. A script of our own, in a script world
// the page cannot reach, lets a navigation within the document's own origin
// go on (the server that sent the page is asked again, and the response is
// still judged), and stops every other one before its request is made; the
// URL comes here and the window's handler decides it. What the handler lets
// through is loaded anew (a load of ours is not announced again).
//
// The engine offers the navigation API only as an opt-in feature. Where it
// has none, nothing is installed and the older rule applies: navigations the
// user started are decided at once, frames' included.
constexpr const char* kGuardWorld = "tavo-navigation";
constexpr const char* kGuardHandler = "tavoNavigation";
constexpr const char* kGuardScript = R"JS((() => {
  const nav = window.navigation;
  const report = window.webkit && window.webkit.messageHandlers.tavoNavigation;
  if (!nav || !report) return;
  nav.addEventListener('navigate', (event) => {
    if (!event.isTrusted || !event.cancelable || event.destination.sameDocument) return;
    const to = event.destination.url;
    let origin = 'null';
    try { origin = new URL(to).origin; } catch (e) {}
    if (origin !== 'null' && origin === location.origin) return;
    event.preventDefault();
    report.postMessage(to);
  });
})();)JS";

bool enable_navigation_api(WebKitWebView* view) {
  std::unique_ptr<WebKitFeatureList, FreeWith<webkit_feature_list_unref>> features(
      webkit_settings_get_all_features());
  bool found = false;
  for (gsize i = 0, n = webkit_feature_list_get_length(features.get()); i < n && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") != 0) continue;
    webkit_settings_set_feature_enabled(webkit_web_view_get_settings(view), feature, TRUE);
    found = true;
  }
  return found;
}

void on_guard_report(WebKitUserContentManager* content, JSCValue* value, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  WindowEntry& entry = *d->entry;
  if (!jsc_value_is_string(value)) return;
  GCharPtr uri(jsc_value_to_string(value));
  WebKitWebView* view =
      entry.splash && webkit_web_view_get_user_content_manager(entry.splash) == content
          ? entry.splash
          : entry.view;
  if (decide(entry, view, uri.get())) webkit_web_view_load_uri(view, uri.get());
}

}  // namespace

void refuse_downloads(WebKitNetworkSession* session) {
  // A session lives as long as the process, so the handler is never
  // disconnected.
  if (session) connect(session, "download-started", on_download_started, nullptr).release();
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && view == d->entry->view)
    note_asked_navigation(*d->entry, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (!d->entry->navigation) return FALSE;  // the default behaviour
  bool allow = true;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    note_navigation_action(*d->entry, action);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto kind = webkit_navigation_action_get_navigation_type(action);
    bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                   kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                   kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    // Only what a frame can show, and what has a response, is left for the
    // response; anything else (mail links, files, other programs' schemes)
    // has no response to wait for. Neither have about: documents, so they are
    // decided here too, frames included: a frame asked to show about:blank
    // keeps what it shows. Only a frame's inline document (about:srcdoc) is
    // never a top-level one.
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned, lower case
    std::string_view s = scheme ? scheme : "";
    if (g_strcmp0(uri, "about:srcdoc") == 0) return FALSE;
    bool frame_loadable =
        s == "http" || s == "https" || s == "data" || s == "blob" || s == kAssetScheme;
    // Without the guard, what the user starts is decided at once, frames'
    // clicks included, so that a link to another site is never fetched here.
    // So is a built-in page, whatever starts it: a step back in the history
    // may bring one back from the page cache, with no response to judge.
    // (Only a built-in page may frame one, and none holds frames.)
    if ((by_user && !d->entry->guarded) || !frame_loadable || s == kAssetScheme)
      allow = decide(*d->entry, view, uri);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A built-in page was decided before its request.
    if (uri && is_asset_address(uri)) return FALSE;
    allow = decide(*d->entry, view, uri);
    if (allow) return FALSE;  // the default: show it, or download what cannot be shown
  } else {
    return FALSE;
  }
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Installs the guard in each of the window's views, or in none.
void guard_top_navigations(WindowEntry& entry,
                           const std::function<std::unique_ptr<EventData>()>& data) {
  std::vector<WebKitWebView*> views{entry.view};
  if (entry.splash) views.push_back(entry.splash);
  for (WebKitWebView* view : views)
    if (!enable_navigation_api(view)) return;
  for (WebKitWebView* view : views) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, kGuardHandler,
                                                                kGuardWorld);
    std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(
        webkit_user_script_new_for_world(kGuardScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGuardWorld,
                                         nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    std::string signal = std::string("script-message-received::") + kGuardHandler;
    entry.signals.push_back(connect(content, signal.c_str(), on_guard_report, data()));
  }
  entry.guarded = true;
}

}  // namespace tavo::fw
