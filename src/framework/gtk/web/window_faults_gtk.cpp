// The faults of a window's page on WebKitGTK: the view's web process ending
// under it, top-level loads that fail, and loads that get no answer in time.

#include <string>
#include <string_view>
#include <utility>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

ProcessEnd process_end(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return ProcessEnd::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return ProcessEnd::out_of_memory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return ProcessEnd::ended_by_program;
  }
  return ProcessEnd::crashed;
}

namespace {

// What the web engine shows in place of a load it refuses to make.
constexpr std::string_view kEmptyDocument = "about:blank";
constexpr std::string_view kRefused = "The web engine refuses to load this address.";

void report(WindowEntry& entry, const LoadFailure& failure) {
  if (!entry.on_load_failed) return;
  try {
    entry.on_load_failed(failure);
  } catch (...) {
  }
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                   gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  // A load that was waiting for its answer died with the process.
  entry->answer_timer.clear();
  if (entry->core->quitting || !entry->on_process_ended) return;
  try {
    entry->on_process_ended(process_end(reason));
  } catch (...) {
  }
}

gboolean on_answer_late(gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->answer_timer.ended();
  // A load that ended without a word to this handler leaves nothing to stop:
  // stopping the page would only cut off the requests of the page shown.
  if (!entry->view || !webkit_web_view_is_loading(entry->view)) return G_SOURCE_REMOVE;
  // The page reports the stopped load as cancelled, with its address, which
  // the view does not give while a load waits for its first answer; that
  // report is the one that tells of the missing answer.
  entry->stopped_late = true;
  webkit_web_view_stop_loading(entry->view);
  return G_SOURCE_REMOVE;
}

// The answer limit runs from the start of a top-level load until the first
// of its page arrives (the load commits) or it ends some other way.
//
// A load that the web engine refuses outright (an address on a port it
// never connects to) fails nowhere: the engine shows an empty document in
// its place. A load the application asked for that commits as that empty
// document is reported as failed, so the window never stays blank.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      entry->stopped_late = false;
      if (entry->answer_limit.count() > 0)
        entry->answer_timer.set(g_timeout_add_full(G_PRIORITY_DEFAULT,
                                                   static_cast<guint>(entry->answer_limit.count()),
                                                   on_answer_late, entry, nullptr));
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED: {
      entry->answer_timer.clear();
      // A commit that comes before the view went for the asked address is
      // the end of an earlier load (the first, empty page).
      if (!entry->asked_underway) break;
      entry->asked_underway = false;
      std::string asked = std::exchange(entry->asked, {});
      const char* uri = webkit_web_view_get_uri(view);
      if (asked != kEmptyDocument && uri && std::string_view(uri) == kEmptyDocument)
        report(*entry, LoadFailure{asked, std::string(kRefused), false});
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      entry->answer_timer.clear();
      break;
  }
}

// What the platform itself treats as no failure, and shows no page for: a
// load cancelled (replaced by another, or stopped), one that the navigation
// policy ended (refused, or turned into a download), and the first try at
// media, which the platform follows with a load of its own.
bool no_failure(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_MEDIA_ERROR, WEBKIT_MEDIA_ERROR_WILL_HANDLE_LOAD);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->answer_timer.clear();
  const std::string failed = uri ? uri : "";
  // The load the application asked for is over, one way or another.
  const bool asked = entry->asked_underway && std::exchange(entry->asked, {}) == failed;
  if (asked) entry->asked_underway = false;
  if (std::exchange(entry->stopped_late, false)) {
    report(*entry, LoadFailure{failed, "", true});
    return TRUE;
  }
  if (!error) return FALSE;
  // A load ended by a policy is no failure of the page's, unless it is the
  // application's own load of its page: an address whose answer cannot be
  // shown (one the platform would save as a file) leaves the window empty.
  const bool by_policy = g_error_matches(
      error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (no_failure(error) && !(asked && by_policy)) return FALSE;
  report(*entry, LoadFailure{failed, error->message ? error->message : "", false});
  // Handled: the platform's error page stays out, and the view keeps its page.
  return TRUE;
}

}  // namespace

void note_asked_navigation(WindowEntry& entry, WebKitNavigationPolicyDecision* decision) {
  if (entry.asked.empty()) return;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && entry.asked == uri) entry.asked_underway = true;
}

void watch_window_faults(AppCore& core, WindowEntry& entry, const WindowOptions& options) {
  entry.core = &core;
  entry.on_process_ended = options.on_process_ended;
  entry.on_load_failed = options.on_load_failed;
  entry.answer_limit = options.answer_limit;
  WebKitWebView* view = entry.view;
  if (entry.on_process_ended)
    entry.signals.push_back(connect(view, "web-process-terminated", on_terminated, &entry));
  if (entry.on_load_failed) {
    entry.signals.push_back(connect(view, "load-failed", on_load_failed, &entry));
    entry.signals.push_back(connect(view, "load-changed", on_load_changed, &entry));
  }
}

}  // namespace tavo::fw
