#pragma once
// What the framework's browser-view files share: the child views, pop-ups and
// pending views of the core, and the asynchronous operations of a child view.
// Only those files include this.

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_view.hpp"

namespace tavo::fw {

using Filter = std::function<bool(std::string_view url)>;

// What a child view and a pop-up share: the core, the label the handle
// knows the view by, the view, the filter of its navigations and its signal
// connections, which are dropped before the view goes.
struct ViewRecord {
  AppCore* core = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  Filter navigation;
  std::vector<SignalConnection> signals;
};

// Fills in the shared part of a view's record and lets its filter decide the
// view's navigations from now on (browser_view_gtk.cpp).
void start_record(ViewRecord& record, AppCore& core, std::string label, WebKitWebView* view,
                  Filter navigation);

struct ChildView : ViewRecord {
  // The view is owned by the overlay.
  GtkOverlay* overlay = nullptr;
  Rect rect;
  std::function<void(std::string_view, PageLoad, std::string_view)> on_load;
  std::function<void(std::string_view, std::string_view)> on_title;
  NewWindowHandler new_window;
  std::function<void(std::string_view, ProcessEnd)> on_process_ended;
  std::string store;  // the hex name of the view's data store
  // The view waited for its first tab on a blank page, which stays the
  // first entry of its history.
  bool blank_first = false;
  // The view's asynchronous operations still in flight; each ends with
  // "gone" when the view closes.
  std::vector<std::weak_ptr<struct Abortable>> operations;
};

struct Popup : ViewRecord {
  GtkWindow* window = nullptr;  // owned by GTK, and holding the view
};

// A view the platform asked for, held until its window features are known.
struct Pending {
  AppCore* core = nullptr;
  std::string opener;  // the label of the child view whose page asked
  std::string url;
  GObjectPtr<WebKitWebView> view;
  std::vector<SignalConnection> signals;
};

struct BrowserViews {
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  std::map<std::string, std::unique_ptr<Popup>, std::less<>> popups;
  std::map<WebKitWebView*, std::unique_ptr<Pending>> pending;
  std::map<std::string, GObjectPtr<WebKitNetworkSession>> sessions;  // by store hex
  std::map<GtkOverlay*, SignalConnection> overlays;                  // positioned by us
  // The hidden view, by store hex, whose web process waits for its store's
  // first child view (App::warm_store); at most one. It lies unseen in the
  // main window's overlay when there is one, laid out where the last tab
  // was, so that the first tab takes the view itself over. A store is in
  // `warming` from the request until its idle turn has run.
  std::map<std::string, GObjectPtr<WebKitWebView>> warm;
  std::set<std::string> warming;
  // Where the last child view was placed, and so where the next is likely
  // to go: the waiting view is laid out there.
  std::optional<Rect> last_rect;
};

inline BrowserViews& views(AppCore& core) {
  if (!core.browser_views) core.browser_views = std::make_shared<BrowserViews>();
  return *core.browser_views;
}

inline ChildView* find_child(AppCore& core, std::string_view label) {
  if (!core.browser_views) return nullptr;
  auto& children = core.browser_views->children;
  auto it = children.find(label);
  return it == children.end() ? nullptr : it->second.get();
}

inline Error gone() { return Error{"The web view is gone."}; }

// --- Operations in flight ------------------------------------------------------

struct Abortable {
  virtual ~Abortable() = default;
  virtual void abort(Error why) = 0;
};

// One asynchronous operation of a child view, answered from the web engine's
// completion on the main thread. It finishes once: with the engine's answer,
// with the deadline's text when its timer fires first, or with "gone" when the
// view closes first. Finishing removes the timer and cancels the engine's
// request, so a late answer finds the operation over and is dropped. The
// timer and the completion each hold a reference; the view holds a weak one.
template <typename T>
struct Operation final : Abortable, std::enable_shared_from_this<Operation<T>> {
  using Done = std::move_only_function<void(Result<T>)>;
  Done done;
  std::string late;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  guint timer = 0;

  bool over() const { return !done; }

  void finish(Result<T> value) {
    if (!done) return;
    Done d = std::move(done);
    done = nullptr;
    if (guint t = std::exchange(timer, 0)) g_source_remove(t);
    g_cancellable_cancel(cancellable.get());
    try {
      d(std::move(value));
    } catch (...) {
    }
  }

  void abort(Error why) override { finish(std::unexpected(std::move(why))); }

  // The pointer that a GLib callback's user data carries; `take` ends it.
  std::shared_ptr<Operation>* hold() {
    return new std::shared_ptr<Operation>(this->shared_from_this());
  }
  static std::shared_ptr<Operation> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Operation>> held(
        static_cast<std::shared_ptr<Operation>*>(data));
    return std::move(*held);
  }
};

template <typename T>
gboolean on_deadline(gpointer data) noexcept {
  auto& op = *static_cast<std::shared_ptr<Operation<T>>*>(data);
  op->timer = 0;  // this source ends by returning
  op->finish(fail(op->late));
  return G_SOURCE_REMOVE;
}

template <typename T>
void release_held(gpointer data) noexcept {
  delete static_cast<std::shared_ptr<Operation<T>>*>(data);
}

// Starts the clock of an operation of `child`.
template <typename T>
std::shared_ptr<Operation<T>> begin(ChildView& child, Deadline deadline,
                                    typename Operation<T>::Done done) {
  auto op = std::make_shared<Operation<T>>();
  op->done = std::move(done);
  op->late = std::move(deadline.late);
  auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      deadline.limit.count(), 0, std::numeric_limits<guint>::max()));
  op->timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_deadline<T>, op->hold(), release_held<T>);
  std::erase_if(child.operations, [](const auto& w) { return w.expired(); });
  child.operations.push_back(op);
  return op;
}

// The network session of a store, made on first use (sessions_gtk.cpp).
WebKitNetworkSession* session_for(AppCore& core, const StoreId& id);

// Takes the store's waiting process, if there is one: its hidden view, which
// the caller either takes over as the new view, when it already lies in the
// new view's overlay, or makes the new view's related view and then lets go
// with `let_go_warm` (sessions_gtk.cpp).
GObjectPtr<WebKitWebView> take_warm(AppCore& core, const std::string& store_hex);

// Drops a waiting view, out of the overlay it lies in first (sessions_gtk.cpp).
void let_go_warm(GObjectPtr<WebKitWebView> view);

// Lays a new waiting view, unseen and out of reach of the pointer and the
// keyboard, in the main window's overlay, under the window's own controls as
// a tab would lie; without a main window it stays in none
// (browser_view_gtk.cpp).
void park_warm(AppCore& core, WebKitWebView* view);

// Adds `script`, unless it is empty, to run in the top frame of every
// document the content manager's view loads from now on (sessions_gtk.cpp).
void add_top_script(WebKitUserContentManager* content, const std::string& script);

// A new web view (a floating reference, as every new widget) with a content
// manager of its own, which holds `script` for its top frame unless that is
// empty. It shares the web process and data store of `related` when that is
// given, and otherwise uses `session` (sessions_gtk.cpp).
GtkWidget* new_web_view(WebKitWebView* related, WebKitNetworkSession* session,
                        const std::string& script);

// Decides a navigation action with a view's filter; without a filter the
// platform's default goes (browser_view_gtk.cpp).
gboolean decide(const Filter& filter, WebKitPolicyDecision* decision,
                WebKitPolicyDecisionType type);

// The handler of a child view's "create" signal: its page asks for a new
// window (popups_gtk.cpp).
GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) noexcept;

}  // namespace tavo::fw
