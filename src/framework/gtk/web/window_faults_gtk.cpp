// The faults of a window's page on WebKitGTK: the view's web process ending
// under it, top-level loads that fail, and loads that get no answer in time.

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
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      entry->stopped_late = false;
      entry->answer_timer.set(g_timeout_add_full(G_PRIORITY_DEFAULT,
                                                 static_cast<guint>(entry->answer_limit.count()),
                                                 on_answer_late, entry, nullptr));
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED:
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
  if (std::exchange(entry->stopped_late, false)) {
    report(*entry, LoadFailure{uri ? uri : "", "", true});
    return TRUE;
  }
  if (!error || no_failure(error)) return FALSE;
  report(*entry, LoadFailure{uri ? uri : "", error->message ? error->message : "", false});
  // Handled: the platform's error page stays out, and the view keeps its page.
  return TRUE;
}

}  // namespace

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
    if (entry.answer_limit.count() > 0)
      entry.signals.push_back(connect(view, "load-changed", on_load_changed, &entry));
  }
}

}  // namespace tavo::fw
