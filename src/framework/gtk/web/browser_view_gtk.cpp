// Browser views on GTK 4 and WebKitGTK: child web views in a window's
// overlay, their network sessions and cookies, the pop-up windows their pages
// open, and pictures of their pages.

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/core/image/jpeg.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_view.hpp"
#include "framework/gtk/web/texture_gtk.hpp"

namespace tavo::fw {

namespace {

using Filter = std::function<bool(std::string_view url)>;

struct ChildView {
  AppCore* core = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;  // owned by the overlay
  GtkOverlay* overlay = nullptr;
  Rect rect;
  Filter navigation;
  std::function<void(std::string_view, PageLoad, std::string_view)> on_load;
  std::function<void(std::string_view, std::string_view)> on_title;
  NewWindowHandler new_window;
  std::function<void(std::string_view, ProcessEnd)> on_process_ended;
  std::vector<SignalConnection> signals;  // dropped before the widget goes
  // The view's asynchronous operations still in flight; each ends with
  // "gone" when the view closes.
  std::vector<std::weak_ptr<struct Abortable>> operations;
};

struct Popup {
  AppCore* core = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK
  WebKitWebView* view = nullptr;
  Filter navigation;
  std::vector<SignalConnection> signals;
};

// A view the platform asked for, held until its window features are known.
struct Pending {
  AppCore* core = nullptr;
  std::string opener;  // the label of the child view whose page asked
  std::string url;
  GObjectPtr<WebKitWebView> view;
  std::vector<SignalConnection> signals;
};

}  // namespace

struct BrowserViews {
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  std::map<std::string, std::unique_ptr<Popup>, std::less<>> popups;
  std::map<WebKitWebView*, std::unique_ptr<Pending>> pending;
  std::map<std::string, GObjectPtr<WebKitNetworkSession>> sessions;  // by store hex
  std::map<GtkOverlay*, SignalConnection> overlays;                  // positioned by us
};

namespace {

BrowserViews& views(AppCore& core) {
  if (!core.browser_views) core.browser_views = std::make_shared<BrowserViews>();
  return *core.browser_views;
}

ChildView* find_child(AppCore& core, std::string_view label) {
  if (!core.browser_views) return nullptr;
  auto& children = core.browser_views->children;
  auto it = children.find(label);
  return it == children.end() ? nullptr : it->second.get();
}

Error gone() { return Error{"The web view is gone."}; }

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

// Ends every operation of a view that is going away. The list is taken first:
// a completion may open or close views.
void abort_operations(ChildView& child) {
  auto operations = std::move(child.operations);
  child.operations.clear();
  for (auto& weak : operations)
    if (auto op = weak.lock()) op->abort(gone());
}

// Dropping a view the platform handed us is deferred to an idle moment: it
// may be inside one of its own signal emissions.
void drop_later(GObjectPtr<WebKitWebView> view) {
  if (!view) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; },
      view.release(), g_object_unref);
}

// --- Network sessions --------------------------------------------------------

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

// --- Signal handlers -----------------------------------------------------------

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

gboolean decide(const Filter& filter, WebKitPolicyDecision* decision,
                WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !filter) return FALSE;
  if (allowed(filter, decision))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) noexcept {
  return decide(static_cast<ChildView*>(data)->navigation, decision, type);
}

gboolean on_popup_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) noexcept {
  return decide(static_cast<Popup*>(data)->navigation, decision, type);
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

void on_child_title(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  auto* child = static_cast<ChildView*>(data);
  if (!child->on_title) return;
  const char* title = webkit_web_view_get_title(view);
  try {
    child->on_title(child->label, title ? title : "");
  } catch (...) {
  }
}

void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (title && *title && popup->window) gtk_window_set_title(popup->window, title);
}

void on_popup_close(WebKitWebView*, gpointer data) noexcept {
  auto* popup = static_cast<Popup*>(data);
  if (popup->window) gtk_window_destroy(popup->window);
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
  for (auto& [label, child] : core->browser_views->children) {
    if (GTK_WIDGET(child->view) != widget) continue;
    *allocation = allocation_of(child->rect, gtk_widget_get_width(GTK_WIDGET(overlay)),
                                gtk_widget_get_height(GTK_WIDGET(overlay)));
    return TRUE;
  }
  return FALSE;  // the window's own overlays (its buttons) keep their place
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
  p->core = &core;
  p->label = options.label;
  p->window = GTK_WINDOW(window);
  p->view = view;
  p->navigation = std::move(options.navigation);
  p->signals.push_back(connect(view, "decide-policy", on_popup_policy, p));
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

void on_pending_ready(WebKitWebView* view, gpointer data) noexcept {
  auto* pending = static_cast<Pending*>(data);
  AppCore& core = *pending->core;
  auto& all = views(core).pending;
  auto it = all.find(view);
  if (it == all.end()) return;
  std::unique_ptr<Pending> owned = std::move(it->second);
  all.erase(it);
  owned->signals.clear();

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
  auto* pending = static_cast<Pending*>(data);
  auto& all = views(*pending->core).pending;
  auto it = all.find(view);
  if (it == all.end()) return;
  std::unique_ptr<Pending> owned = std::move(it->second);
  all.erase(it);
  owned->signals.clear();
  drop_later(std::move(owned->view));
}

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
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                              "user-content-manager", content.get(), nullptr));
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

// --- Pictures ------------------------------------------------------------------

// Standard base64 without line breaks, written straight into the string.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string text;
  // GLib's bound for one step: four characters for every three bytes, plus
  // room for the partial group that the step keeps back.
  text.resize((size / 3 + 1) * 4 + 4);
  gint state = 0, save = 0;
  gsize n = g_base64_encode_step(data, size, FALSE, text.data(), &state, &save);
  n += g_base64_encode_close(FALSE, text.data() + n, &state, &save);
  text.resize(n);
  return text;
}

std::optional<std::string> jpeg_base64(GdkTexture* texture) {
  // The pages are opaque, and the encoder reads the default layout as it is.
  TexturePixels pixels = texture_pixels(texture);
  if (!pixels.data) return std::nullopt;
  // The encoding is shared out over a few threads; the answer waits for them.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  auto jpeg = encode_jpeg(pixels.data, gdk_texture_get_width(texture),
                          gdk_texture_get_height(texture), pixels.stride, 75, threads);
  if (!jpeg) return std::nullopt;
  return base64(reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto op = Operation<std::string>::take(data);
  GError* failure = nullptr;
  GObjectPtr<GdkTexture> texture = GObjectPtr<GdkTexture>::adopt(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure));
  GErrorPtr error(failure);  // the platform's error value is not used
  // A picture nobody waits for any more is not encoded.
  if (op->over()) return;
  std::optional<std::string> text;
  if (texture) text = jpeg_base64(texture.get());
  if (text)
    op->finish(std::move(*text));
  else
    op->finish(fail("No picture of the page."));
}

// --- Cookies ---------------------------------------------------------------------

Cookie from_soup(SoupCookie* c) {
  Cookie out;
  out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  if (const char* d = soup_cookie_get_domain(c); d && *d) out.domain = d;
  if (const char* p = soup_cookie_get_path(c); p && *p) out.path = p;
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = SameSite::strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = SameSite::lax;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = SameSite::none;
      break;
  }
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(expires);
  return out;
}

void on_cookies(GObject* source, GAsyncResult* result, gpointer data, bool all) noexcept {
  auto op = Operation<std::vector<Cookie>>::take(data);
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GError* error = nullptr;
  GList* list = all ? webkit_cookie_manager_get_all_cookies_finish(manager, result, &error)
                    : webkit_cookie_manager_get_cookies_finish(manager, result, &error);
  Result<std::vector<Cookie>> answer = std::vector<Cookie>{};
  if (error) {
    answer = std::unexpected(to_error(error, "The cookies could not be read."));
  } else {
    for (GList* l = list; l; l = l->next)
      answer->push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  op->finish(std::move(answer));
}

// The deletions of one request share the operation and its count.
struct Deletions {
  std::shared_ptr<Operation<std::size_t>> op;
  std::size_t left = 0;
  std::size_t deleted = 0;
};

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::shared_ptr<Deletions> state = std::move(*static_cast<std::shared_ptr<Deletions>*>(data));
  delete static_cast<std::shared_ptr<Deletions>*>(data);
  GError* failure = nullptr;
  if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &failure))
    ++state->deleted;
  GErrorPtr error(failure);  // a failed deletion is only not counted
  if (--state->left == 0) state->op->finish(state->deleted);
}

SoupCookie* to_soup(const Cookie& c) {
  SoupCookie* s =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain ? c.domain->c_str() : "",
                      c.path ? c.path->c_str() : "/", -1);
  soup_cookie_set_secure(s, c.secure);
  soup_cookie_set_http_only(s, c.http_only);
  if (c.expires) {
    std::unique_ptr<GDateTime, FreeWith<g_date_time_unref>> when(
        g_date_time_new_from_unix_utc(*c.expires));
    if (when) soup_cookie_set_expires(s, when.get());
  }
  return s;
}

WebKitCookieManager* cookie_manager(ChildView& child) {
  WebKitNetworkSession* session = webkit_web_view_get_network_session(child.view);
  return session ? webkit_network_session_get_cookie_manager(session) : nullptr;
}

}  // namespace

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

// ---------------------------------------------------------------------------
// The handle's browser-view operations

Result<void> App::add_child_view(ChildViewOptions o) const {
  TAVO_MAIN_THREAD(*core_);
  AppCore& core = *core_;
  WindowEntry* window = core.find_window(o.window);
  if (!window || !window->window) return fail("The window is gone.");
  auto* overlay = GTK_OVERLAY(gtk_window_get_child(window->window));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return fail("The window has no room for web views.");
  BrowserViews& all = views(core);
  if (all.children.contains(o.label))
    return fail("A web view labelled " + o.label + " already exists.");

  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!o.script.empty()) {
    std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(
        webkit_user_script_new(o.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  ChildView* related = o.related ? find_child(core, *o.related) : nullptr;
  GtkWidget* widget =
      related && related->view
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                    "user-content-manager", content.get(), nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                    session_for(core, o.store), "user-content-manager",
                                    content.get(), nullptr));

  auto child = std::make_unique<ChildView>();
  ChildView* c = child.get();
  c->core = &core;
  c->label = o.label;
  c->view = WEBKIT_WEB_VIEW(widget);
  c->overlay = overlay;
  c->rect = o.rect;
  c->navigation = std::move(o.navigation);
  c->on_load = std::move(o.on_load);
  c->on_title = std::move(o.on_title);
  c->new_window = std::move(o.new_window);
  c->on_process_ended = std::move(o.on_process_ended);
  // Every handler is in place before the view loads anything.
  c->signals.push_back(connect(widget, "decide-policy", on_child_policy, c));
  c->signals.push_back(connect(widget, "load-changed", on_load_changed, c));
  c->signals.push_back(connect(widget, "notify::title", on_child_title, c));
  c->signals.push_back(connect(widget, "create", on_create, c));
  c->signals.push_back(connect(widget, "destroy", on_child_destroy, c));
  c->signals.push_back(connect(widget, "web-process-terminated", on_child_terminated, c));
  all.children.emplace(o.label, std::move(child));

  if (!all.overlays.contains(overlay))
    all.overlays.emplace(overlay, connect(overlay, "get-child-position", on_child_position, &core));
  gtk_overlay_add_overlay(overlay, widget);
  // The window's own title strip stays on top: a tab over the whole window
  // leaves the window buttons visible and clickable.
  if (GtkWidget* floor = chrome_floor(*window))
    gtk_widget_insert_before(widget, GTK_WIDGET(overlay), floor);
  webkit_web_view_load_uri(c->view, o.url.c_str());
  return {};
}

bool App::has_child_view(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  return c && c->view;
}

std::vector<std::string> App::webview_labels() const {
  TAVO_MAIN_THREAD(*core_);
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
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  gtk_widget_set_visible(GTK_WIDGET(c->view), TRUE);
  return {};
}

Result<void> App::hide_child_view(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  gtk_widget_set_visible(GTK_WIDGET(c->view), FALSE);
  return {};
}

Result<void> App::place_child_view(std::string_view label, Rect rect) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height))
    return fail("The rectangle is not made of finite numbers.");
  c->rect = rect;
  gtk_widget_queue_allocate(GTK_WIDGET(c->overlay));
  return {};
}

Result<Rect> App::child_view_rect(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  return c->rect;
}

Result<void> App::close_child_view(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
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
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  webkit_web_view_evaluate_javascript(c->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> App::child_view_load(std::string_view label, std::string_view url) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return std::unexpected(gone());
  std::string text(url);
  webkit_web_view_load_uri(c->view, text.c_str());
  return {};
}

Result<void> App::child_view_reload(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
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

void App::child_view_cookies(std::string_view label, std::optional<std::string> url,
                             Deadline deadline, CookiesDone done) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  WebKitCookieManager* manager = c && c->view ? cookie_manager(*c) : nullptr;
  if (!manager) return done(std::unexpected(gone()));
  auto op = begin<std::vector<Cookie>>(*c, std::move(deadline), std::move(done));
  if (url) {
    webkit_cookie_manager_get_cookies(
        manager, url->c_str(), op->cancellable.get(),
        [](GObject* s, GAsyncResult* r, gpointer d) noexcept { on_cookies(s, r, d, false); },
        op->hold());
  } else {
    webkit_cookie_manager_get_all_cookies(
        manager, op->cancellable.get(),
        [](GObject* s, GAsyncResult* r, gpointer d) noexcept { on_cookies(s, r, d, true); },
        op->hold());
  }
}

void App::child_view_delete_cookies(std::string_view label, std::vector<Cookie> cookies,
                                    Deadline deadline, DeleteDone done) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  WebKitCookieManager* manager = c && c->view ? cookie_manager(*c) : nullptr;
  if (!manager || cookies.empty()) return done(std::size_t{0});
  auto state = std::make_shared<Deletions>();
  state->op = begin<std::size_t>(*c, std::move(deadline), std::move(done));
  state->left = cookies.size();
  for (const Cookie& cookie : cookies) {
    std::unique_ptr<SoupCookie, FreeWith<soup_cookie_free>> soup(to_soup(cookie));
    webkit_cookie_manager_delete_cookie(manager, soup.get(), state->op->cancellable.get(),
                                        on_deleted, new std::shared_ptr<Deletions>(state));
  }
}

void App::child_view_snapshot(std::string_view label, Deadline deadline, SnapshotDone done) const {
  TAVO_MAIN_THREAD(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return done(std::unexpected(gone()));
  auto op = begin<std::string>(*c, std::move(deadline), std::move(done));
  webkit_web_view_get_snapshot(c->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, op->cancellable.get(), on_snapshot,
                               op->hold());
}

}  // namespace tavo::fw
