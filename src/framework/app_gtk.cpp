// The application handle, the builder and the event loop on GTK 4.

#include <dirent.h>
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "framework/app_core_gtk.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "framework/semver.hpp"
#include "framework/top_navigation_filter_gtk.hpp"

namespace tavo::fw {

// ---------------------------------------------------------------------------
// App

const StateRegistry& App::registry() const { return core_->registry; }
Runtime& App::runtime() const { return *core_->runtime; }
const Context& App::context() const { return core_->context; }
bool App::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }

namespace {
struct Posted {
  std::function<void()> fn;
  std::shared_ptr<PostedWork> list;
  GSource* source = nullptr;
};

gboolean run_posted(gpointer data) noexcept {
  auto* p = static_cast<Posted*>(data);
  try {
    p->fn();
  } catch (...) {
    // Work posted to the main thread reports its own errors; nothing may
    // unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) noexcept {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lock(p->list->mutex);
    p->list->waiting.erase(p->source);
  }
  delete p;
}

// Attaches `source` with `fn` to the main loop, unless the loop has ended;
// then `fn` is dropped here and never runs.
void attach_posted(const std::shared_ptr<PostedWork>& list, GSource* source,
                   std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn), list, source};
  g_source_set_callback(source, run_posted, posted, free_posted);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  std::unique_lock lock(list->mutex);
  if (list->ended) {
    lock.unlock();
    g_source_unref(source);  // frees `posted` through free_posted
    return;
  }
  // Attached under the lock, so that the source is known before it can run
  // and its end (which takes the lock) can forget it.
  list->waiting.insert(source);
  g_source_attach(source, nullptr);
  lock.unlock();
  g_source_unref(source);  // the main context holds it now
}

}  // namespace

void App::post(std::function<void()> fn) const {
  // An idle source at default priority: work posted from the main thread runs
  // after the current handler, and sources of one priority run in order.
  attach_posted(core_->posted, g_idle_source_new(), std::move(fn));
}

void App::post_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<guint>::max()));
  attach_posted(core_->posted, g_timeout_source_new(ms), std::move(fn));
}

void end_posted_work(PostedWork& list) {
  std::unordered_set<GSource*> waiting;
  {
    std::lock_guard lock(list.mutex);
    list.ended = true;
    waiting.swap(list.waiting);
  }
  // Each source is still attached: it leaves the list only when it ends.
  for (GSource* source : waiting) g_source_destroy(source);
}

namespace {
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}
}  // namespace

void App::eval(std::string label, std::string script) const {
  auto core = core_;
  post([core, label = std::move(label), script = std::move(script)]() mutable {
    WindowEntry* e = core->find_window(label);
    if (!e || !e->view) return;
    WebKitWebView* target = e->page_view();
    if (webkit_web_view_is_loading(target)) {
      e->pending_scripts.push_back(std::move(script));
      return;
    }
    evaluate(target, script);
  });
}

void App::navigate(std::string label, std::string url) const {
  auto core = core_;
  post([core, label = std::move(label), url = std::move(url)] {
    WindowEntry* e = core->find_window(label);
    if (!e || !e->view) return;
    load_top_level(*core, *e, url);
  });
}

void App::quit() const {
  auto core = core_;
  post([core] {
    // Closing the main window is the one way out, so that a quit from a
    // signal and a click on the close button end the same way.
    if (WindowEntry* e = core->find_window("main"); e && e->window) {
      gtk_window_close(e->window);
    } else if (core->gapp) {
      g_application_quit(G_APPLICATION(core->gapp));
    }
  });
}

void App::restart() const {
  // The folder found at start-up: after an update has been swapped in, this
  // process's own executable lives in the old folder, which is gone.
  auto folder = installed_folder();
  if (!folder) return;
  std::string program = (*folder / "tavo-office").string();
  char* argv[] = {program.data(), nullptr};
  // Descriptors the shell opened are close-on-exec, so the new process
  // starts clean and the engine's standard input closes with the old one.
  // It makes its own choice of renderers.
  std::vector<std::string> env = process::inherited_environment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  execve(program.c_str(), argv, envp.data());
}

std::optional<std::filesystem::path> App::data_dir() const { return core_->data_dir; }
Result<std::filesystem::path> App::resource_dir() const { return paths::resource_dir(); }
std::optional<std::filesystem::path> App::home_dir() const { return paths::home_dir(); }

bool App::has_window(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  return e && e->window;
}

bool App::has_webview(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  return e && e->view;
}

Result<void> App::unminimize(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  // Only the minimised state changes here; raising and focusing is
  // set_focus's work, so callers decide whether the window comes forward.
  gtk_window_unminimize(e->window);
  return {};
}

Result<void> App::set_focus(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  gtk_window_present(e->window);
  if (e->view) gtk_widget_grab_focus(GTK_WIDGET(e->page_view()));
  return {};
}

Result<void> App::reload(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->view) return fail("The web view is gone.");
  webkit_web_view_reload(e->page_view());
  return {};
}

// ---------------------------------------------------------------------------
// Windows

namespace {

struct EventData {
  AppCore* core;
  WindowEntry* entry;
};

void emit(AppCore& core, WindowEntry& entry, WindowEvent ev) {
  if (!core.window_hook) return;
  std::string label = entry.label;  // the entry may go away inside the hook
  try {
    core.window_hook(core.handle(), label, ev);
  } catch (...) {
  }
}

gboolean on_close_request(GtkWindow*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  emit(*d->core, *d->entry, WindowEvent::close_requested);
  if (d->core->window_state) window_state_save_now(*d->core, *d->entry);
  if (d->entry->label == "main" && d->core->gapp) {
    // The main window's close is the application's quit. The pop-ups its
    // pages opened go with it at once, not only when the process ends after
    // the engine has stopped.
    close_popups(*d->core);
    d->core->quitting = true;
    g_application_quit(G_APPLICATION(d->core->gapp));
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  AppCore* core = d->core;
  std::string label = d->entry->label;
  WindowEntry* entry = d->entry;
  if (entry->save_source) {
    g_source_remove(entry->save_source);
    entry->save_source = 0;
  }
  entry->window = nullptr;
  entry->view = nullptr;
  entry->splash = nullptr;
  emit(*core, *entry, WindowEvent::destroyed);
  // Dropping the entry disconnects its remaining signals; the widgets are
  // already on their way out.
  core->windows.erase(label);
}

void on_active(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  bool active = gtk_window_is_active(d->entry->window);
  emit(*d->core, *d->entry, active ? WindowEvent::focus_gained : WindowEvent::focus_lost);
}

void on_scale(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  emit(*d->core, *d->entry, WindowEvent::scale_factor_changed);
}

void on_state_flag(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  if (d->core->window_state) window_state_schedule_save(*d->core, *d->entry);
}

void on_layout(GdkSurface*, int width, int height, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  WindowEntry& e = *d->entry;
  if (width == e.last_width && height == e.last_height) return;
  e.last_width = width;
  e.last_height = height;
  emit(*d->core, e, WindowEvent::resized);
  if (d->core->window_state) window_state_schedule_save(*d->core, e);
}

// When the windows stop drawing, the memory their frames took goes back to
// the system. Each frame of a window drawn in software makes and frees a few
// window-sized buffers (megabytes each). glibc serves them from the heap, and
// keeps their freed pages there whenever something small was put above them
// meanwhile: after start-up that was 9 MiB more in most launches. A quarter
// second after the last frame of any window the heap is trimmed once; while
// frames keep coming nothing is done, so drawing and the bridge's large
// answers are served as before.
constexpr gint64 kQuietUs = 250'000;

gboolean trim_when_quiet(gpointer data) noexcept {
  AppCore& core = *static_cast<AppCore*>(data);
  core.trim_timer.ended();
  const gint64 quiet = g_get_monotonic_time() - core.last_paint;
  if (quiet < kQuietUs) {
    // A frame came meanwhile: the rest of the quiet spell is waited for.
    const auto rest_ms = static_cast<guint>((kQuietUs - quiet) / 1000 + 1);
    core.trim_timer.set(g_timeout_add(rest_ms, trim_when_quiet, data));
    return G_SOURCE_REMOVE;
  }
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_after_paint(GdkFrameClock*, gpointer data) noexcept {
  AppCore& core = *static_cast<EventData*>(data)->core;
  core.last_paint = g_get_monotonic_time();
  if (!core.trim_timer)
    core.trim_timer.set(g_timeout_add(static_cast<guint>(kQuietUs / 1000), trim_when_quiet, &core));
}

void on_realize(GtkWidget* widget, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (!surface) return;
  d->entry->signals.push_back(connect(surface, "layout", on_layout, data));
  if (GdkFrameClock* clock = gdk_surface_get_frame_clock(surface))
    d->entry->signals.push_back(connect(clock, "after-paint", on_after_paint, data));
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
bool decide(WindowEntry& entry, const char* uri) {
  // The blank page a view waits on under its splash is the framework's own.
  if (entry.splash && !entry.navigated && uri && std::string_view(uri) == "about:blank")
    return true;
  try {
    return uri && entry.navigation(uri);
  } catch (...) {
    return false;
  }
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept {
  webkit_download_cancel(download);
}

}  // namespace

void refuse_downloads(WebKitNetworkSession* session) {
  // A session lives as long as the process, so the handler is never
  // disconnected.
  if (session)
    g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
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
    if ((by_user && !d->entry->guarded) || !frame_loadable) allow = decide(*d->entry, uri);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    allow = decide(*d->entry, uri);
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

// Runs the scripts that waited for a load. The end of one load may start
// another at once (a failed load is followed by its error page), so the check
// runs a moment later, when the view says whether it is still loading.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  WindowEntry& entry = *d->entry;
  // Child views are laid over the page that placed them. A new document (a
  // reload, or a navigation within the office) knows nothing of them, so
  // they stay hidden until it shows them again, instead of covering it.
  if (event == WEBKIT_LOAD_COMMITTED && view == entry.view && entry.window)
    hide_child_views_of(*d->core, entry.window);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (view == entry.view && entry.navigated && entry.splash) {
    // The first page has loaded under the splash: the splash goes, and the
    // focus with it to the page.
    GtkWidget* splash = GTK_WIDGET(std::exchange(entry.splash, nullptr));
    bool had_focus = gtk_widget_has_focus(splash);
    gtk_overlay_remove_overlay(entry.overlay, splash);
    if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(entry.view));
  }
  if (entry.pending_scripts.empty()) return;
  d->core->handle().post([core = d->core->self.lock(), label = entry.label] {
    WindowEntry* e = core ? core->find_window(label) : nullptr;
    if (!e || !e->view) return;
    WebKitWebView* target = e->page_view();
    if (webkit_web_view_is_loading(target)) return;
    for (const std::string& script : std::exchange(e->pending_scripts, {}))
      evaluate(target, script);
  });
}

void free_event_data(gpointer data, GClosure*) noexcept { delete static_cast<EventData*>(data); }

// Without a compositor GTK frames client-side decorated windows with a solid
// border of its own; a window whose page runs under its title bar shows the
// page to the very edge instead.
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
  if (decide(entry, uri.get())) webkit_web_view_load_uri(view, uri.get());
}

// Installs the guard in each of the window's views, or in none.
void guard_top_navigations(WindowEntry& entry, const std::function<gpointer()>& data) {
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
    gulong id = g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_guard_report), data(),
                                      free_event_data, GConnectFlags{});
    entry.signals.emplace_back(content, id);
  }
  entry.guarded = true;
}

void install_overlay_css() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(
      css.get(), "window.tavo-overlay.solid-csd { padding: 0; border: none; box-shadow: none; }",
      -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(css.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Result<void> App::create_window(const WindowOptions& o) const {
  TAVO_MAIN_THREAD(*core_);
  AppCore& core = *core_;
  if (!core.gapp) return fail("The application is not running.");
  if (core.find_window(o.label)) return fail("A window labelled " + o.label + " already exists.");

  auto entry = std::make_unique<WindowEntry>();
  entry->label = o.label;
  entry->navigation = o.navigation_handler;

  GtkWidget* window = gtk_application_window_new(core.gapp);
  entry->window = GTK_WINDOW(window);
  gtk_window_set_title(entry->window, o.title.c_str());
  gtk_window_set_default_size(entry->window, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0)
    gtk_widget_set_size_request(window, o.min_width, o.min_height);

  // The pages' own background from the first frame, so nothing flashes
  // before the first page paints.
  GdkRGBA bg{};
  const bool has_bg = !o.background.empty() && gdk_rgba_parse(&bg, o.background.c_str());
  auto make_view = [&bg, has_bg] {
    GtkWidget* made = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, nullptr));
    if (has_bg) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(made), &bg);
    gtk_widget_set_hexpand(made, TRUE);
    gtk_widget_set_vexpand(made, TRUE);
    return made;
  };
  GtkWidget* view = make_view();
  entry->view = WEBKIT_WEB_VIEW(view);
  if (o.dark_theme) {
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  GtkWidget* overlay = gtk_overlay_new();
  entry->overlay = GTK_OVERLAY(overlay);
  gtk_overlay_set_child(GTK_OVERLAY(overlay), view);
  if (o.splash_layer) {
    // Under the window's buttons, which are added next.
    GtkWidget* splash = make_view();
    entry->splash = WEBKIT_WEB_VIEW(splash);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), splash);
  }
  if (o.overlay_title_bar) {
    install_overlay_css();
    gtk_widget_add_css_class(window, "tavo-overlay");
    // An empty title bar keeps client-side decorations (resize edges, the
    // window's shape) without taking room: the page runs under the window
    // buttons, which float over its top corners.
    GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(empty, FALSE);
    gtk_window_set_titlebar(entry->window, empty);
  }
  gtk_window_set_child(entry->window, overlay);
  if (o.overlay_title_bar) build_chrome(*entry, GTK_OVERLAY(overlay), o);

  WindowEntry* e = entry.get();
  core.windows.emplace(o.label, std::move(entry));
  auto data = [&] { return new EventData{&core, e}; };
  auto hook = [&](gpointer instance, const char* signal, auto cb) {
    gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(cb), data(), free_event_data,
                                      GConnectFlags{});
    e->signals.emplace_back(instance, id);
  };
  hook(window, "close-request", on_close_request);
  hook(window, "notify::is-active", on_active);
  hook(window, "notify::scale-factor", on_scale);
  hook(window, "notify::maximized", on_state_flag);
  hook(window, "notify::fullscreened", on_state_flag);
  hook(window, "realize", on_realize);
  if (e->navigation) {
    guard_top_navigations(*e, data);
    filter_top_navigations(core, *e);
  }
  hook(view, "decide-policy", on_decide_policy);
  hook(view, "load-changed", on_load_changed);
  if (e->splash) {
    hook(e->splash, "decide-policy", on_decide_policy);
    hook(e->splash, "load-changed", on_load_changed);
  }
  // The destroy handler erases the entry, so it must not be tied to it.
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), data(), free_event_data,
                        GConnectFlags{});

  watch_window_faults(core, *e, o);
  if (core.window_state) window_state_restore(core, *e);
  if (o.ipc) attach_bridge(core, *e);

  std::string url = o.url;
  if (url.find("://") == std::string::npos)
    url = std::string(kAssetOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
  if (e->splash) {
    // The view's web process starts now, beside the splash's, on a page of
    // no site; the office page is later loaded into it as it stands.
    webkit_web_view_load_uri(e->view, "about:blank");
    webkit_web_view_load_uri(e->splash, url.c_str());
    gtk_window_set_focus(e->window, GTK_WIDGET(e->splash));
  } else {
    webkit_web_view_load_uri(e->view, url.c_str());
  }
  gtk_window_present(e->window);
  return {};
}

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : core_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

StateRegistry& Builder::registry_for_build() { return core_->registry; }

Builder& Builder::single_instance(SecondLaunchCallback callback) {
  core_->single_instance = true;
  core_->second_launch = std::move(callback);
  return *this;
}

Builder& Builder::window_state() {
  core_->window_state = true;
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  core_->window_hook = std::move(hook);
  return *this;
}

Builder& Builder::capabilities(std::vector<Capability> caps) {
  core_->capabilities = std::move(caps);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::trusted_remote_origin(std::function<std::string(App)> current) {
  core_->trusted_remote = std::move(current);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

namespace {

bool has_render_node() {
  bool found = false;
  if (DIR* dir = opendir("/dev/dri")) {
    while (dirent* ent = readdir(dir)) {
      if (std::string_view(ent->d_name).starts_with("renderD")) {
        std::string path = std::string("/dev/dri/") + ent->d_name;
        if (access(path.c_str(), R_OK | W_OK) == 0) found = true;
      }
    }
    closedir(dir);
  }
  return found;
}

// Both renderers are chosen before GTK and WebKit start, from one fact: whether
// the machine has a GPU render node. Without one (virtual machines, remote
// displays, Xvfb) the DMA-BUF renderer draws nothing, so the web views would
// stay blank, and GTK's GL renderer runs on software rasterisation, compiling
// its shaders on the main thread at every launch with a cold cache; its cairo
// renderer draws the same window sooner and with far less memory. An explicit
// setting of either wins, and each is decided on its own. With cairo chosen,
// GDK also leaves GL alone, in this process and in the web processes, which
// inherit the setting (about 10 MiB less), unless GDK_DEBUG was set.
// The choice is written into the process's environment, which is safe only
// while no other thread can read it: it is made when the application is
// built, before the program starts any thread (the login shell is asked on
// one right after). It is the shell's alone: the programs it starts, which
// may need GL, do not inherit it.
void choose_renderers() {
  const bool webkit_set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
  const bool gtk_set = std::getenv("GSK_RENDERER") != nullptr;
  if (webkit_set && gtk_set) return;
  if (has_render_node()) return;
  auto choose = [](const char* name, const char* value) {
    setenv(name, value, 0);
    process::keep_from_children(name);
  };
  if (!webkit_set) choose("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (!gtk_set) {
    choose("GSK_RENDERER", "cairo");
    if (!std::getenv("GDK_DEBUG")) choose("GDK_DEBUG", "gl-disable");
  }
}

}  // namespace

Result<App> Builder::build(Context context) {
  if (!core_) return fail("The application was already built.");
  if (!SemVer::parse(context.version))
    return fail("the version \"" + context.version + "\" is not a semantic version");
  for (const auto& cap : core_->capabilities)
    for (const auto& pattern : cap.remote_urls)
      if (!UrlPattern::parse(pattern))
        return fail("the capability " + cap.identifier +
                    " has a URL pattern that cannot be used: " + pattern);
  if (!g_application_id_is_valid(context.identifier.c_str()))
    return fail("the identifier \"" + context.identifier + "\" is not a valid application id");
  TAVO_CHECK(check_built_in_assets(context));
  TAVO_CHECK(check_window_icon(context));
  core_->context = std::move(context);
  core_->main_thread = std::this_thread::get_id();
  // The folder is found while this executable is still where it started, so
  // a restart after an update finds the new one.
  (void)installed_folder();
  core_->data_dir = paths::app_data_dir(core_->context.identifier);
  choose_renderers();
  std::shared_ptr<AppCore> shared(core_.release());
  shared->self = shared;
  return App(shared);
}

// ---------------------------------------------------------------------------
// The event loop

namespace {

gboolean on_quit_signal(gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  core->handle().quit();
  return G_SOURCE_CONTINUE;
}

void on_theme(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  std::vector<std::string> labels;
  for (auto& [label, e] : core->windows)
    if (e->window) labels.push_back(label);
  for (auto& label : labels)
    if (WindowEntry* e = core->find_window(label)) emit(*core, *e, WindowEvent::theme_changed);
}

void on_activate(GApplication*, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  App app = core->handle();
  if (core->activated) {
    // Another launch of the program reached the running instance.
    if (core->second_launch) {
      try {
        core->second_launch(app, {}, {});
      } catch (...) {
      }
    }
    return;
  }
  core->activated = true;
  // Only the primary instance gets this far, so a second launch that merely
  // hands over starts no threads and touches no web engine.
  if (!core->runtime) core->runtime = std::make_unique<Runtime>();
  register_asset_scheme(*core);
  register_ipc_scheme(*core);
  refuse_downloads(webkit_network_session_get_default());
  install_app_icon(*core);

  // Theme changes reach every window.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), core);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                     core);
  }

  Result<void> ok{};
  if (core->setup) {
    try {
      ok = core->setup(app);
    } catch (const std::exception& ex) {
      ok = fail(ex.what());
    }
  }
  if (!ok) {
    std::fprintf(stderr, "error while starting %s: %s\n", core->context.product_name.c_str(),
                 ok.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (core->run_handler) core->run_handler(app, RunEvent::ready);
}

void on_shutdown(GApplication*, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  if (!core->activated) return;  // a second launch that only handed over
  for (auto& [label, e] : core->windows)
    if (e->window && core->window_state) window_state_save_now(*core, *e);
  if (core->run_handler) {
    try {
      core->run_handler(core->handle(), RunEvent::exit);
    } catch (...) {
    }
  }
}

}  // namespace

int run(App app, RunEventHandler on_event) {
  AppCore& core = app.core();
  core.run_handler = std::move(on_event);

  // The program's name must be known before the display opens: GDK takes the
  // window class (WM_CLASS) from it then, and desktops match the desktop
  // entry's StartupWMClass against that class.
  g_set_prgname("tavo-office");
  if (!gtk_init_check()) {
    std::fprintf(stderr,
                 "%s needs a graphical desktop, and no display could be opened "
                 "(DISPLAY and WAYLAND_DISPLAY name none that answers).\n",
                 core.context.product_name.c_str());
    return 1;
  }

  GApplicationFlags flags =
      core.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GObjectPtr<GtkApplication> gapp = GObjectPtr<GtkApplication>::adopt(
      gtk_application_new(core.context.identifier.c_str(), flags));
  core.gapp = gapp.get();
  g_set_application_name(core.context.product_name.c_str());
  g_signal_connect(gapp.get(), "activate", G_CALLBACK(on_activate), &core);
  g_signal_connect(gapp.get(), "shutdown", G_CALLBACK(on_shutdown), &core);

  // A logout, a Ctrl-C or a kill from a terminal is a quit, not a crash.
  guint quit_sources[] = {g_unix_signal_add(SIGTERM, on_quit_signal, &core),
                          g_unix_signal_add(SIGINT, on_quit_signal, &core),
                          g_unix_signal_add(SIGHUP, on_quit_signal, &core)};

  char arg0[] = "tavo-office";
  char* argv[] = {arg0, nullptr};
  int status = g_application_run(G_APPLICATION(gapp.get()), 1, argv);

  // The loop has ended. Nothing of the core may be reached from outside any
  // more: the signal sources and the settings' handlers go, then the runtime
  // stops, so that no task still runs when the core goes with the last handle.
  for (guint id : quit_sources) g_source_remove(id);
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_handlers_disconnect_by_data(settings, &core);
  if (core.runtime && !core.runtime->stop(std::chrono::seconds(5))) {
    // A task that does not end keeps the runtime it runs on, and with it
    // everything it may touch: the whole core, for the rest of the process.
    (void)core.runtime.release();
    new std::shared_ptr<AppCore>(core.self.lock());
  }
  core.runtime.reset();
  // The views and their handlers hold handles of the application; dropping
  // them ends those cycles, and the windows are already gone with the loop.
  core.browser_views.reset();
  end_notifications(core);
  core.windows.clear();
  core.menu_listener = nullptr;
  core.command_handler = nullptr;
  core.run_handler = nullptr;
  core.window_hook = nullptr;
  core.second_launch = nullptr;
  core.setup = nullptr;
  core.gapp = nullptr;
  // Work posted for later holds handles of the application too; it will
  // never run now, and goes without running.
  end_posted_work(*core.posted);
#ifndef NDEBUG
  // `app` is the handle the caller gave; any other holder keeps the core, and
  // whatever it owns, for the rest of the process.
  if (const long others = core.self.use_count() - 1; others > 0)
    std::fprintf(stderr,
                 "The application's core is still held by %ld other handles after its loop.\n",
                 others);
#endif
  return status;
}

}  // namespace tavo::fw
