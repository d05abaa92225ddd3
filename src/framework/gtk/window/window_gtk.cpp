// The application's windows on GTK 4: each made with its views, its splash
// layer and title strip, and the handlers of its signals.

#include <memory>
#include <string>
#include <utility>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"
#include "framework/gtk/window/top_navigation_filter_gtk.hpp"

namespace tavo::fw {

void emit(AppCore& core, WindowEntry& entry, WindowEvent ev) {
  if (!core.window_hook) return;
  std::string label = entry.label;  // the entry may go away inside the hook
  try {
    core.window_hook(core.handle(), label, ev);
  } catch (...) {
  }
}

namespace {

gboolean on_close_request(GtkWindow*, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  emit(*d->core, *d->entry, WindowEvent::close_requested);
  if (d->core->window_state) window_state_save_now(*d->core, *d->entry);
  if (d->entry->label == "main" && d->core->gapp) {
    // The main window's close is the application's quit. The pop-ups its
    // pages opened go with it at once, not only when the process ends after
    // the engine has stopped.
    close_popups(*d->core);
    begin_quit(*d->core);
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
  entry->keys = nullptr;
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
  WindowEntry& e = *d->entry;
  // Nothing in the window could be given the keys while it was inactive, so
  // whatever the toolkit moved the focus to when the splash went yields.
  if (active && std::exchange(e.page_focus_on_return, false) && e.view)
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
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
  keep_frame_memory(e);
  emit(*d->core, e, WindowEvent::resized);
  if (d->core->window_state) window_state_schedule_save(*d->core, e);
}

void on_realize(GtkWidget* widget, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (!surface) return;
  d->entry->signals.push_back(connect(surface, "layout", on_layout, data));
  if (GdkFrameClock* clock = gdk_surface_get_frame_clock(surface))
    d->entry->signals.push_back(connect(clock, "after-paint", on_after_paint, data));
}

// Runs the scripts that waited for a new document, once it exists. The end of
// one load may start another at once (a failed load is followed by its error
// page), so the check runs a moment later, when the view says whether a
// document is still on its way.
void flush_scripts_later(AppCore& core, const WindowEntry& entry) {
  if (entry.pending_scripts.empty()) return;
  App app = core.handle();
  app.post([weak = app.weak(), label = entry.label] {
    auto live = weak.lock();
    WindowEntry* e = live ? live->core().find_window(label) : nullptr;
    if (!e || !e->view) return;
    WebKitWebView* target = e->page_view();
    if (e->holds_scripts(target)) return;
    for (const std::string& script : std::exchange(e->pending_scripts, {}))
      evaluate(target, script);
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* d = static_cast<EventData*>(data);
  WindowEntry& entry = *d->entry;
  if (event == WEBKIT_LOAD_STARTED) entry.set_document(view, false);
  if (event == WEBKIT_LOAD_COMMITTED) {
    entry.set_document(view, true);
    // Child views are laid over the page that placed them. A new document (a
    // reload, or a navigation within the office) knows nothing of them, so
    // they stay hidden until it shows them again, instead of covering it.
    if (view == entry.view && entry.window) hide_child_views_of(*d->core, entry.window);
    flush_scripts_later(*d->core, entry);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load that failed before it committed leaves the document that was
  // there; the view is no longer on its way anywhere.
  entry.set_document(view, true);
  // The blank page the view waits on may still be loading when the first
  // page is asked for; the end of that load is not the page's.
  const char* shown = webkit_web_view_get_uri(view);
  if (view == entry.view && entry.navigated && entry.splash && !webkit_web_view_is_loading(view) &&
      g_strcmp0(shown, "about:blank") != 0) {
    // The first page has loaded under the splash: the splash goes, and the
    // focus with it to the page. The window's own focus counts, not whether
    // the window is active: while the user works elsewhere the page must be
    // the one that has the keys once the window is active again.
    GtkWidget* splash = GTK_WIDGET(std::exchange(entry.splash, nullptr));
    bool had_focus = entry.window && gtk_window_get_focus(entry.window) == splash;
    gtk_overlay_remove_overlay(entry.overlay, splash);
    // A page given the focus in an inactive window would say it has the
    // keyboard while the user types elsewhere; it takes it on the return.
    if (had_focus && gtk_window_is_active(entry.window))
      gtk_widget_grab_focus(GTK_WIDGET(entry.view));
    else if (had_focus)
      entry.page_focus_on_return = true;
  }
  flush_scripts_later(*d->core, entry);
}

// Without a compositor GTK frames client-side decorated windows with a solid
// border of its own; a window whose page runs under its title bar shows the
// page to the very edge instead.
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
  require_main_thread(*core_);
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
    GtkWidget* made = GTK_WIDGET(g_object_new(walking_view_type(), nullptr));
    if (has_bg) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(made), &bg);
    gtk_widget_set_hexpand(made, TRUE);
    gtk_widget_set_vexpand(made, TRUE);
    return made;
  };
  GtkWidget* view = make_view();
  entry->view = WEBKIT_WEB_VIEW(view);
  // A screen reader names the window's page after the window.
  name_view(entry->view, o.title);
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
    name_view(entry->splash, o.title);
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
  auto data = [&] { return std::make_unique<EventData>(EventData{&core, e}); };
  auto hook = [&](auto* instance, const char* signal, auto cb) {
    e->signals.push_back(connect(instance, signal, cb, data()));
  };
  e->keys = GTK_EVENT_CONTROLLER_FOCUS(gtk_event_controller_focus_new());
  gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(e->keys));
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
  connect(window, "destroy", on_destroy, data()).release();

  watch_window_faults(core, *e, o);
  shape_page_menus(*e, o);
  hear_page_actions(*e, o);
  if (core.window_state) {
    window_state_restore(core, *e);
    watch_window_moves(core, *e);
  }
  if (o.ipc) attach_bridge(core, *e);

  std::string url = o.url;
  if (url.find("://") == std::string::npos)
    url = std::string(kAssetOrigin).append("/").append(url.starts_with("/") ? url.substr(1) : url);
  if (e->splash) {
    // The view's web process starts now, beside the splash's, on a page of
    // no site; the office page is later loaded into it as it stands.
    webkit_web_view_load_uri(e->view, "about:blank");
    load_own(*e, e->splash, url);
    gtk_window_set_focus(e->window, GTK_WIDGET(e->splash));
  } else {
    // As any page the application sends the window to: a page on the web
    // gets the rules that keep the view on its origin first.
    load_top_level(core, *e, url);
  }
  gtk_window_present(e->window);
  return {};
}

}  // namespace tavo::fw
