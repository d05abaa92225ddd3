// Child web views on GTK 4 and WebKitGTK: views laid over a window's page,
// placed, shown, loaded and closed through the handle.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_view.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"

namespace tavo::fw {

namespace {

bool allowed(const Filter& filter, WebKitPolicyDecision* decision) {
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  try {
    return uri && filter(uri);
  } catch (...) {
    return false;
  }
}

}  // namespace

gboolean decide(const Filter& filter, WebKitPolicyDecision* decision,
                WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !filter) return FALSE;
  if (allowed(filter, decision))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

namespace {

gboolean on_view_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) noexcept {
  return decide(static_cast<ViewRecord*>(data)->navigation, decision, type);
}

}  // namespace

void start_record(ViewRecord& record, AppCore& core, std::string label, WebKitWebView* view,
                  Filter navigation) {
  record.core = &core;
  record.label = std::move(label);
  record.view = view;
  record.navigation = std::move(navigation);
  record.signals.push_back(connect(view, "decide-policy", on_view_policy, &record));
}

namespace {

// Ends every operation of a view that is going away. The list is taken first:
// a completion may open or close views.
void abort_operations(ChildView& child) {
  auto operations = std::move(child.operations);
  child.operations.clear();
  for (auto& weak : operations)
    if (auto op = weak.lock()) op->abort(gone());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  if (!child->on_load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  try {
    child->on_load(child->label,
                   event == WEBKIT_LOAD_STARTED ? PageLoad::started : PageLoad::finished,
                   uri ? uri : "");
  } catch (...) {
  }
}

// A view's address also changes without a load: a fragment, history.pushState
// or replaceState moves the page in place, and the address must follow it.
void on_child_uri(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  if (!child->on_load) return;
  // A view that has no address yet has not moved anywhere.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri) return;
  try {
    child->on_load(child->label, PageLoad::moved, uri);
  } catch (...) {
  }
}

void on_child_title(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  const char* title = webkit_web_view_get_title(view);
  // A tab is named by its page's title, as a tab strip would show it.
  if (title && *title) name_view(view, title);
  if (!child->on_title) return;
  try {
    child->on_title(child->label, title ? title : "");
  } catch (...) {
  }
}

void on_child_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                         gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  if (child->core->quitting || !child->on_process_ended) return;
  try {
    child->on_process_ended(child->label, process_end(reason));
  } catch (...) {
  }
}

void on_child_destroy(GtkWidget*, gpointer data) noexcept {
  // The window went, and its overlay took the view along.
  auto* child = static_cast<ChildView*>(data);
  AppCore* core = child->core;
  std::string label = child->label;
  child->view = nullptr;
  abort_operations(*child);
  if (core->browser_views) core->browser_views->children.erase(label);
}

// A rectangle that the page chose, as a whole-pixel allocation that the
// renderer can always draw. A view much larger than its window needs a
// surface beyond the renderer's limits, and GTK then ends the whole process;
// no part of a view outside the window is ever seen, so a view no larger
// than the window, placed no further out than its own size, looks the same.
// Clamping the numbers first also keeps them within the range of an int.
GdkRectangle allocation_of(const Rect& r, int room_width, int room_height) {
  const double w = std::max(room_width, 1);
  const double h = std::max(room_height, 1);
  GdkRectangle a;
  a.x = static_cast<int>(std::lround(std::clamp(r.x, -w, w)));
  a.y = static_cast<int>(std::lround(std::clamp(r.y, -h, h)));
  a.width = std::max(1, static_cast<int>(std::lround(std::clamp(r.width, 1.0, w))));
  a.height = std::max(1, static_cast<int>(std::lround(std::clamp(r.height, 1.0, h))));
  return a;
}

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                           gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  if (!core->browser_views) return FALSE;
  const int width = gtk_widget_get_width(GTK_WIDGET(overlay));
  const int height = gtk_widget_get_height(GTK_WIDGET(overlay));
  for (auto& [label, child] : core->browser_views->children) {
    if (GTK_WIDGET(child->view) != widget) continue;
    *allocation = allocation_of(child->rect, width, height);
    return TRUE;
  }
  // The waiting view is laid out where the last tab was, so that a tab that
  // takes it over in the same place needs no new layout of its page; before
  // any tab it covers the window, as the browser's first tab mostly does.
  for (auto& [store, view] : core->browser_views->warm) {
    if (GTK_WIDGET(view.get()) != widget) continue;
    Rect whole{0, 0, static_cast<double>(width), static_cast<double>(height)};
    *allocation = allocation_of(core->browser_views->last_rect.value_or(whole), width, height);
    return TRUE;
  }
  // A tab's find bar lies over the tab; the window's own overlays (its
  // buttons, the find bar of its own view) keep their place.
  return place_find_bar(*core, overlay, widget, allocation) ? TRUE : FALSE;
}

// Lets the view's overlay place it with `on_child_position`.
void position_in(AppCore& core, GtkOverlay* overlay) {
  BrowserViews& all = views(core);
  if (!all.overlays.contains(overlay))
    all.overlays.emplace(overlay, connect(overlay, "get-child-position", on_child_position, &core));
}

// Lays a view over the window's page, under the window's own title strip: a
// tab over the whole window leaves the window buttons visible and clickable.
void lay_over(AppCore& core, WindowEntry& window, GtkOverlay* overlay, GtkWidget* widget) {
  position_in(core, overlay);
  gtk_overlay_add_overlay(overlay, widget);
  if (GtkWidget* floor = chrome_floor(window))
    gtk_widget_insert_before(widget, GTK_WIDGET(overlay), floor);
}

// A waiting view is shown and laid out like any tab, so that GTK and WebKit
// do their first work on it ahead of time, but it draws nothing, takes no
// pointer and no keyboard focus, and so the window looks and acts the same.
void set_parked(GtkWidget* widget, bool parked) {
  gtk_widget_set_opacity(widget, parked ? 0.0 : 1.0);
  gtk_widget_set_can_target(widget, parked ? FALSE : TRUE);
  gtk_widget_set_can_focus(widget, parked ? FALSE : TRUE);
}

}  // namespace

void park_warm(AppCore& core, WebKitWebView* view) {
  WindowEntry* window = core.find_window("main");
  if (!window || !window->window) return;
  auto* overlay = GTK_OVERLAY(gtk_window_get_child(window->window));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return;
  set_parked(GTK_WIDGET(view), true);
  lay_over(core, *window, overlay, GTK_WIDGET(view));
}

// ---------------------------------------------------------------------------
// Following the window

void hide_child_views_of(AppCore& core, GtkWindow* window) {
  if (!core.browser_views) return;
  for (auto& [label, child] : core.browser_views->children) {
    if (!child->view || !child->overlay) continue;
    if (gtk_widget_get_root(GTK_WIDGET(child->overlay)) == GTK_ROOT(window))
      gtk_widget_set_visible(GTK_WIDGET(child->view), FALSE);
  }
}

// ---------------------------------------------------------------------------
// The handle's browser-view operations

Result<void> App::add_child_view(ChildViewOptions o) const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  WindowEntry* window = core.find_window(o.window);
  if (!window || !window->window) return fail("The window is gone.");
  auto* overlay = GTK_OVERLAY(gtk_window_get_child(window->window));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return fail("The window has no room for web views.");
  BrowserViews& all = views(core);
  if (all.children.contains(o.label))
    return fail("A web view labelled " + o.label + " already exists.");

  ChildView* related = o.related ? find_child(core, *o.related) : nullptr;
  std::string store = store_hex(o.store);
  // A view without a related one starts in the process that waits for its
  // store, when one does; the hidden view that held it goes once this one
  // has its page (at the end of this call).
  GObjectPtr<WebKitWebView> warm;
  if (!related || !related->view) warm = take_warm(core, store);
  // A waiting view that already lies in this window becomes the tab itself:
  // it only needs the tab's script, its place and its page. One elsewhere,
  // or in no window, lends the new view its process.
  const bool take_over =
      warm && gtk_widget_get_parent(GTK_WIDGET(warm.get())) == GTK_WIDGET(overlay);
  GtkWidget* widget = related && related->view ? new_web_view(related->view, nullptr, o.script)
                      : take_over              ? GTK_WIDGET(warm.get())
                      : warm                   ? new_web_view(warm.get(), nullptr, o.script)
                             : new_web_view(nullptr, session_for(core, o.store), o.script);
  if (take_over)
    add_top_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget)), o.script);

  auto child = std::make_unique<ChildView>();
  ChildView* c = child.get();
  // Every handler is in place before the view loads anything.
  start_record(*c, core, o.label, WEBKIT_WEB_VIEW(widget), std::move(o.navigation));
  c->overlay = overlay;
  c->rect = o.rect;
  c->on_load = std::move(o.on_load);
  c->on_title = std::move(o.on_title);
  c->new_window = std::move(o.new_window);
  c->on_process_ended = std::move(o.on_process_ended);
  c->store = std::move(store);
  c->blank_first = take_over;
  c->signals.push_back(connect(widget, "load-changed", on_load_changed, c));
  c->signals.push_back(connect(widget, "notify::uri", on_child_uri, c));
  c->signals.push_back(connect(widget, "notify::title", on_child_title, c));
  c->signals.push_back(connect(widget, "create", on_create, c));
  c->signals.push_back(connect(widget, "destroy", on_child_destroy, c));
  c->signals.push_back(connect(widget, "web-process-terminated", on_child_terminated, c));
  c->signals.push_back(shape_tab_menu(c->view));
  all.children.emplace(o.label, std::move(child));
  all.last_rect = o.rect;

  if (take_over) {
    set_parked(widget, false);
    gtk_widget_set_visible(widget, TRUE);
    gtk_widget_queue_allocate(GTK_WIDGET(overlay));
  } else {
    lay_over(core, *window, overlay, widget);
  }
  webkit_web_view_load_uri(c->view, o.url.c_str());
  // The hidden view goes once the new view has its process.
  if (!take_over) let_go_warm(std::move(warm));
  return {};
}

bool App::has_child_view(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  return c && c->view;
}

std::vector<std::string> App::webview_labels() const {
  require_main_thread(*core_);
  std::vector<std::string> labels;
  for (auto& [label, e] : core_->windows)
    if (e->view) labels.push_back(label);
  if (core_->browser_views) {
    for (auto& [label, c] : core_->browser_views->children) labels.push_back(label);
    for (auto& [label, p] : core_->browser_views->popups) labels.push_back(label);
  }
  return labels;
}

Result<void> App::show_child_view(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  gtk_widget_set_visible(GTK_WIDGET(c->view), TRUE);
  return {};
}

Result<void> App::hide_child_view(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  gtk_widget_set_visible(GTK_WIDGET(c->view), FALSE);
  return {};
}

Result<void> App::place_child_view(std::string_view label, Rect rect) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height))
    return fail("The rectangle is not made of finite numbers.");
  c->rect = rect;
  views(*core_).last_rect = rect;
  gtk_widget_queue_allocate(GTK_WIDGET(c->overlay));
  return {};
}

Result<Rect> App::child_view_rect(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  return c->rect;
}

Result<void> App::close_child_view(std::string_view label) const {
  require_main_thread(*core_);
  AppCore& core = *core_;
  if (!core.browser_views) return std::unexpected(gone());
  auto& children = core.browser_views->children;
  auto it = children.find(label);
  if (it == children.end()) return std::unexpected(gone());
  std::unique_ptr<ChildView> child = std::move(it->second);
  children.erase(it);
  // The handlers go first, so none of them sees a view on its way out.
  child->signals.clear();
  abort_operations(*child);
  if (child->view && child->overlay)
    gtk_overlay_remove_overlay(child->overlay, GTK_WIDGET(child->view));
  return {};
}

Result<void> App::child_view_eval(std::string_view label, std::string_view script) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  webkit_web_view_evaluate_javascript(c->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> App::child_view_back(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  // A tab that took over a waiting view keeps that view's blank page as the
  // first entry of its history: the tab never showed it, so a step back
  // onto it is no step.
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(c->view);
  WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(list);
  if (c->blank_first && back && !webkit_back_forward_list_get_nth_item(list, -2) &&
      g_strcmp0(webkit_back_forward_list_item_get_uri(back), "about:blank") == 0)
    return {};
  return child_view_eval(label, "history.back()");
}

Result<void> App::child_view_load(std::string_view label, std::string_view url) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  std::string text(url);
  webkit_web_view_load_uri(c->view, text.c_str());
  return {};
}

Result<void> App::child_view_reload(std::string_view label) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  webkit_web_view_reload(c->view);
  return {};
}

Result<void> App::child_view_show_html(std::string_view label, std::string_view html,
                                       std::string_view url) const {
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  std::string content(html), address(url);
  // The platform's own error pages take this road: the page stands in for
  // the one at the address, and a reload asks for the real one again.
  webkit_web_view_load_alternate_html(c->view, content.c_str(), address.c_str(), nullptr);
  return {};
}

}  // namespace tavo::fw
