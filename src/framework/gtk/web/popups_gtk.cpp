// The pop-up windows that child views' pages open, and the views the platform
// asks for until their window features are known.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"

namespace tavo::fw {

namespace {

// Dropping a view the platform handed us is deferred to an idle moment: it
// may be inside one of its own signal emissions.
void drop_later(GObjectPtr<WebKitWebView> view) {
  if (!view) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; },
      view.release(), g_object_unref);
}

void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (!title || !*title) return;
  name_view(view, title);
  if (popup->window) gtk_window_set_title(popup->window, title);
}

void on_popup_close(WebKitWebView*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  if (popup->window) gtk_window_destroy(popup->window);
}

// A pop-up is a window of the program like the main one: the window-event
// hook hears of it too.
void popup_event(Popup& popup, WindowEvent event) {
  AppCore& core = *popup.core;
  if (!core.window_hook) return;
  std::string label = popup.label;  // the pop-up may go inside the hook
  try {
    core.window_hook(core.handle(), label, event);
  } catch (...) {
  }
}

void on_popup_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                         gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  if (!popup->core->quitting && popup->window) gtk_window_destroy(popup->window);
}

void on_popup_active(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  if (!popup->window) return;
  popup_event(*popup, gtk_window_is_active(popup->window) ? WindowEvent::focus_gained
                                                          : WindowEvent::focus_lost);
}

void on_popup_destroy(GtkWidget*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  AppCore* core = popup->core;
  std::string label = popup->label;
  popup->window = nullptr;
  popup->view = nullptr;
  auto owned = core->browser_views ? std::move(core->browser_views->popups[label]) : nullptr;
  if (core->browser_views) core->browser_views->popups.erase(label);
  if (!owned) return;
  owned->signals.clear();
  popup_event(*owned, WindowEvent::destroyed);
}

// --- New windows -----------------------------------------------------------------

// Builds the pop-up window around a view the platform handed us; the window
// takes its own reference to the view.
Result<void> open_popup(AppCore& core, WebKitWebView* view, PopupOptions options,
                        const GdkRectangle& geometry) {
  BrowserViews& all = views(core);
  if (all.popups.contains(options.label))
    return fail("A pop-up labelled " + options.label + " already exists.");
  GtkWidget* window = gtk_window_new();
  if (core.gapp) gtk_window_set_application(GTK_WINDOW(window), core.gapp);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(geometry.width, 1),
                              std::max(geometry.height, 1));
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));

  auto popup = std::make_unique<Popup>();
  Popup* p = popup.get();
  start_record(*p, core, options.label, view, std::move(options.navigation));
  p->window = GTK_WINDOW(window);
  p->signals.push_back(connect(view, "notify::title", on_popup_title, p));
  p->signals.push_back(connect(view, "close", on_popup_close, p));
  p->signals.push_back(connect(view, "web-process-terminated", on_popup_terminated, p));
  p->signals.push_back(connect(window, "destroy", on_popup_destroy, p));
  p->signals.push_back(connect(window, "notify::is-active", on_popup_active, p));
  all.popups.emplace(options.label, std::move(popup));
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

// The platform hands over the page's window features only as the new view's
// geometry, filled in where the page gave nothing: a link with a target reads
// as the smallest window (100 x 100), window.open without a size as the
// opener's window, and a lone missing width or height as 200. None of these
// counts as a size the page asked for, so an explicit request for exactly one
// of them cannot be told from none and opens a tab.
bool page_gave_size(const GdkRectangle& g, GtkWidget* opener) {
  if (g.width <= 100 || g.height <= 100) return false;
  if (g.width == 200 || g.height == 200) return false;
  GtkRoot* root = opener ? gtk_widget_get_root(opener) : nullptr;
  if (root && GTK_IS_WIDGET(root) && g.width == gtk_widget_get_width(GTK_WIDGET(root)) &&
      g.height == gtk_widget_get_height(GTK_WIDGET(root)))
    return false;
  return true;
}

// Takes a pending view's record out of the core, its handlers disconnected:
// the platform has decided what becomes of the view.
std::unique_ptr<Pending> take_pending(AppCore& core, WebKitWebView* view) {
  auto& all = views(core).pending;
  auto it = all.find(view);
  if (it == all.end()) return nullptr;
  std::unique_ptr<Pending> owned = std::move(it->second);
  all.erase(it);
  owned->signals.clear();
  return owned;
}

void on_pending_ready(WebKitWebView* view, gpointer data) noexcept {
  AppCore& core = *static_cast<Pending*>(data)->core;
  std::unique_ptr<Pending> owned = take_pending(core, view);
  if (!owned) return;

  ChildView* opener = find_child(core, owned->opener);
  if (!opener || !opener->new_window.open) return drop_later(std::move(owned->view));

  GdkRectangle g{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &g);
  WindowRequest request;
  request.url = owned->url;
  if (page_gave_size(g, GTK_WIDGET(opener->view)))
    request.geometry = Rect{double(g.x), double(g.y), double(g.width), double(g.height)};

  std::optional<PopupOptions> popup;
  try {
    popup = opener->new_window.open(request);
  } catch (...) {
    popup.reset();
  }
  // A pop-up that cannot be built opens nothing; its error is dropped.
  if (popup) (void)open_popup(core, view, std::move(*popup), g);
  drop_later(std::move(owned->view));
}

void on_pending_close(WebKitWebView* view, gpointer data) noexcept {
  std::unique_ptr<Pending> owned = take_pending(*static_cast<Pending*>(data)->core, view);
  if (owned) drop_later(std::move(owned->view));
}

}  // namespace

GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action,
                     gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  if (!child->new_window.accept) return nullptr;
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  bool accept = false;
  try {
    accept = uri && child->new_window.accept(uri);
  } catch (...) {
    accept = false;
  }
  if (!accept) return nullptr;

  // The page's window features are known only once the new view is ready to
  // show, so the platform gets a related view now (it shares the opener's
  // process and data store) and the decision waits for that moment. The view
  // gets a content manager of its own: a pop-up runs no script of ours.
  GtkWidget* widget = new_web_view(opener, nullptr, {});
  g_object_ref_sink(widget);
  auto pending = std::make_unique<Pending>();
  Pending* p = pending.get();
  p->core = child->core;
  p->opener = child->label;
  p->url = uri;
  p->view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(widget));
  p->signals.push_back(connect(widget, "ready-to-show", on_pending_ready, p));
  p->signals.push_back(connect(widget, "close", on_pending_close, p));
  views(*child->core).pending.emplace(WEBKIT_WEB_VIEW(widget), std::move(pending));
  // The platform takes the view without a reference of its own; ours stays in
  // `pending` until the decision.
  return widget;
}

void close_popups(AppCore& core) {
  if (!core.browser_views) return;
  std::vector<GtkWindow*> windows;
  for (auto& [label, popup] : core.browser_views->popups)
    if (popup->window) windows.push_back(popup->window);
  // Each destroy takes its pop-up out of the map, so the list is copied first.
  for (GtkWindow* w : windows) gtk_window_destroy(w);
  // The loop may not turn again before the process ends (the engine can take
  // seconds to stop), so the display hears of it now.
  if (!windows.empty()) gdk_display_flush(gdk_display_get_default());
}

}  // namespace tavo::fw
