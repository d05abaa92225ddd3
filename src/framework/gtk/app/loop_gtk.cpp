// The event loop on GTK 4: activation, the quit signals, theme changes and
// the end of the loop.

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace tavo::fw {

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
  // hands over touches no web engine.
  register_asset_scheme(*core);
  register_ipc_scheme(*core);
  refuse_downloads(webkit_network_session_get_default());
  enable_spell_checking();
  install_app_icon(*core);

  // Theme changes reach every window.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    core->settings_signals.push_back(connect(settings, "notify::gtk-theme-name", on_theme, core));
    core->settings_signals.push_back(
        connect(settings, "notify::gtk-application-prefer-dark-theme", on_theme, core));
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
  // A quit that did not come through the main window's close (the last
  // window went some other way) starts here.
  begin_quit(*core);
  for (auto& [label, e] : core->windows)
    if (e->window && core->window_state) window_state_save_now(*core, *e);
  // The exit handler may take seconds to stop the application's helpers; the
  // windows leave the screen before it starts, not when the process ends.
  for (auto& [label, e] : core->windows)
    if (e->window) gtk_widget_set_visible(GTK_WIDGET(e->window), false);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (core->run_handler) {
    try {
      core->run_handler(core->handle(), RunEvent::exit);
    } catch (...) {
    }
  }
}

// The launcher's activation token (XDG_ACTIVATION_TOKEN), which this GTK
// does not read itself: it reads only the older DESKTOP_STARTUP_ID, and that
// before main() starts. Empty when the launcher gave none, or gave the older
// variable, which GTK already handles.
std::string launch_token;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void take_launch_token() {
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  GdkDisplay* display = gdk_display_get_default();
  if (token && *token && g_utf8_validate(token, -1, nullptr)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* startup_id = display ? gdk_display_get_startup_notification_id(display) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!startup_id || !*startup_id) launch_token = token;
  }
  // The programs this one starts were launched by no one with that token.
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  if (launch_token.empty()) return;
#ifdef GDK_WINDOWING_WAYLAND
  // The first window shows with the token, as a window launched with the
  // older variable does.
  if (GDK_IS_WAYLAND_DISPLAY(display))
    gdk_wayland_display_set_startup_notification_id(display, launch_token.c_str());
#endif
}

// A second launch hands over to the running instance with the launcher's
// token in the platform data, under both names that GTK and GLib read there.
// The running instance's GTK then presents its window with that token, which
// is what lets a Wayland compositor give it the keyboard: a token the running
// window asked for itself stands for no action of the user's. Without a token
// from the launcher, that request of GTK's is the best the protocol allows,
// and a strict compositor only marks the window as wanting attention.
struct TavoApplication {
  GtkApplication parent;
};
struct TavoApplicationClass {
  GtkApplicationClass parent_class;
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables, modernize-*)
G_DEFINE_TYPE(TavoApplication, tavo_application, GTK_TYPE_APPLICATION)

void tavo_application_add_platform_data(GApplication* application,
                                        GVariantBuilder* builder) noexcept {
  G_APPLICATION_CLASS(tavo_application_parent_class)->add_platform_data(application, builder);
  if (launch_token.empty()) return;
  g_variant_builder_add(builder, "{sv}", "activation-token",
                        g_variant_new_string(launch_token.c_str()));
  g_variant_builder_add(builder, "{sv}", "desktop-startup-id",
                        g_variant_new_string(launch_token.c_str()));
}

void tavo_application_class_init(TavoApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = tavo_application_add_platform_data;
}

void tavo_application_init(TavoApplication*) {}

}  // namespace

void begin_quit(AppCore& core) {
  if (core.quitting) return;
  core.quitting = true;
  if (core.runtime) core.runtime->request_stop();
  if (!core.gapp) return;
  GApplication* gapp = G_APPLICATION(core.gapp);
  GDBusConnection* bus = g_application_get_dbus_connection(gapp);
  if (!bus || !g_application_get_is_registered(gapp) || g_application_get_is_remote(gapp)) return;
  // Sent without waiting for the answer: the bus drops the name as soon as
  // it reads the request, and a failure would change nothing at this point.
  // The objects the application exported stay, and nobody is sent to them
  // by the name any more.
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", g_application_get_application_id(gapp)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
}

int run(App app, RunEventHandler on_event) {
  AppCore& core = app.core();
  core.run_handler = std::move(on_event);

  // The program's name must be known before the display opens: GDK takes the
  // window class (WM_CLASS) from it then, and desktops match the desktop
  // entry's StartupWMClass against that class.
  g_set_prgname(core.context.program.c_str());
  if (!gtk_init_check()) {
    std::fprintf(stderr,
                 "%s needs a graphical desktop, and no display could be opened "
                 "(DISPLAY and WAYLAND_DISPLAY name none that answers).\n",
                 core.context.product_name.c_str());
    return 1;
  }
  take_launch_token();

  GApplicationFlags flags =
      core.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GObjectPtr<GtkApplication> gapp = GObjectPtr<GtkApplication>::adopt(
      GTK_APPLICATION(g_object_new(tavo_application_get_type(), "application-id",
                                   core.context.identifier.c_str(), "flags", flags, nullptr)));
  core.gapp = gapp.get();
  g_set_application_name(core.context.product_name.c_str());
  // Disconnected when this function returns, before the application goes.
  SignalConnection lifecycle[] = {connect(gapp.get(), "activate", on_activate, &core),
                                  connect(gapp.get(), "shutdown", on_shutdown, &core)};

  // A logout, a Ctrl-C or a kill from a terminal is a quit, not a crash.
  guint quit_sources[] = {g_unix_signal_add(SIGTERM, on_quit_signal, &core),
                          g_unix_signal_add(SIGINT, on_quit_signal, &core),
                          g_unix_signal_add(SIGHUP, on_quit_signal, &core)};

  std::string arg0 = core.context.program;
  char* argv[] = {arg0.data(), nullptr};
  int status = g_application_run(G_APPLICATION(gapp.get()), 1, argv);

  // The loop has ended, and with it the application: from now on no weak
  // handle locks, so that work still in flight on other threads does nothing.
  core.ended.store(true, std::memory_order_release);
  // Nothing of the core may be reached from outside any more: the signal
  // sources and the settings' handlers go, then the runtime stops, so that no
  // task still runs when the core goes with the last handle.
  for (guint id : quit_sources) g_source_remove(id);
  core.settings_signals.clear();
  if (core.runtime && !core.runtime->stop(std::chrono::seconds(5))) {
    // A task that does not end keeps the runtime it runs on, and with it
    // everything it may touch: the whole core, for the rest of the process.
    (void)core.runtime.release();
    new std::shared_ptr<AppCore>(core.self.lock());
  }
  core.runtime.reset();
  // The views, the handlers and the hooks hold only weak handles, so they go
  // with the core, on this thread, once the caller lets go of `app`. What is
  // let go here cannot wait for that: the kept notifications are bound to
  // the session bus and go on the main thread now, even when a task that
  // never ended keeps the core; the application object goes when this
  // function returns.
  end_notifications(core);
  core.gapp = nullptr;
  // Work posted for later will never run now; it is destroyed without
  // running, so that a post_wait that waits for it is answered.
  end_posted_work(*core.posted);
#ifndef NDEBUG
  // `app` is the handle the caller gave; any other holder is a strong handle
  // stored where a weak one belongs, and keeps the core, and whatever it
  // owns, for the rest of the process.
  if (const long others = core.self.use_count() - 1; others > 0)
    std::fprintf(stderr,
                 "The application's core is still held by %ld other handles after its loop.\n",
                 others);
#endif
  if (core.restart_into) return exec_restart(core);
  return status;
}

}  // namespace tavo::fw
