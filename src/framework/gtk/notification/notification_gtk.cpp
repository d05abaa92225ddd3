// The notification plug-in on libnotify, which speaks the session bus's
// org.freedesktop.Notifications protocol.

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/text/markup.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/notification/notification.hpp"

namespace tavo::fw {

// libnotify delivers a click only to a notification object that is still
// alive, so each shown notification is kept until the service reports it
// closed. Services that keep notifications in a history may never report
// that; only the newest ones are kept then, and a click on an older one does
// nothing. The core owns the list and ends it when its loop has ended
// (`end_notifications`); the list itself goes with the core, so a thread that
// still shows a notification then finds it ended, never freed.
struct Notifications {
  static constexpr std::size_t kKept = 64;
  std::mutex mutex;
  bool ended = false;
  std::deque<GObjectPtr<NotifyNotification>> items;
  // The newest notification of each series.
  std::map<std::string, GObjectPtr<NotifyNotification>, std::less<>> newest;
};

Builder& Builder::notifications() {
  core_->notifications = true;
  if (!core_->notification_list) core_->notification_list = std::make_shared<Notifications>();
  return *this;
}

void end_notifications(AppCore& core) {
  if (!core.notification_list) return;
  Notifications& list = *core.notification_list;
  std::deque<GObjectPtr<NotifyNotification>> items;
  std::map<std::string, GObjectPtr<NotifyNotification>, std::less<>> newest;
  {
    std::lock_guard lock(list.mutex);
    list.ended = true;
    items = std::move(list.items);
    newest = std::move(list.newest);
  }
  // Released here, outside the lock, on the main thread: finalising
  // disconnects from the bus proxy.
}

Result<bool> App::is_focused(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  // Whether the user's keys go to this window: what decides whether the
  // user sees it or works elsewhere. Every window has its focus controller
  // for as long as it has its widget.
  return static_cast<bool>(gtk_event_controller_focus_contains_focus(e->keys));
}

namespace {

// Lets a notification go on the main thread at its next idle moment: the
// caller may be on any thread, or inside the notification's own signal.
void release_later(GObjectPtr<NotifyNotification> n) {
  if (!n) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; },
      n.release(), g_object_unref);
}

void keep(Notifications& list, GObjectPtr<NotifyNotification> n) {
  GObjectPtr<NotifyNotification> dropped;
  {
    std::lock_guard lock(list.mutex);
    // After the end nothing is kept: the notification is let go below.
    if (list.ended) {
      dropped = std::move(n);
    } else {
      list.items.push_back(std::move(n));
      if (list.items.size() > Notifications::kKept) {
        dropped = std::move(list.items.front());
        list.items.pop_front();
      }
    }
  }
  // Released outside the lock: finalising disconnects from the bus proxy.
}

// The list a signal handler or an idle call of a notification refers to. It
// is held weakly: the handlers may outlive the core.
using ListRef = std::weak_ptr<Notifications>;

struct Forget {
  GObjectPtr<NotifyNotification> n;
  ListRef list;
};

gboolean forget(gpointer data) noexcept {
  auto* f = static_cast<Forget*>(data);
  GObjectPtr<NotifyNotification> found;
  if (auto list = f->list.lock()) {
    std::lock_guard lock(list->mutex);
    auto& items = list->items;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& kept) { return kept.get() == f->n.get(); });
    if (it != items.end()) {
      found = std::move(*it);
      items.erase(it);
    }
  }
  return G_SOURCE_REMOVE;
}

void on_closed(NotifyNotification* n, gpointer data) noexcept {
  // The object is in the middle of emitting its own signal, so it is let go
  // a moment later, with a reference that keeps it alive until then.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, forget,
      new Forget{GObjectPtr<NotifyNotification>::retain(n), *static_cast<ListRef*>(data)},
      [](gpointer f) noexcept { delete static_cast<Forget*>(f); });
}

// The default action: the user clicked the notification itself.
void on_default(NotifyNotification* n, char*, gpointer data) noexcept {
  auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  WindowEntry* e = core ? core->find_window("main") : nullptr;
  if (!e || !e->window) return;
  // The service's activation token is the permission to take the focus: a
  // Wayland compositor refuses a window that asks without one, and on X11 it
  // carries the time of the click, which the window manager's focus-stealing
  // prevention compares.
  // On Wayland the token must reach the compositor's activation request
  // itself: GTK would otherwise ask for a token of its own, which stands for
  // no action of the user's and which a strict compositor may refuse. Without
  // a token from the service (an older one), that request of GTK's is the
  // best the protocol allows.
  if (const char* token = notify_notification_get_activation_token(n); token && *token) {
#ifdef GDK_WINDOWING_WAYLAND
    if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(e->window));
        GDK_IS_WAYLAND_DISPLAY(display))
      gdk_wayland_display_set_startup_notification_id(display, token);
#endif
    gtk_window_set_startup_id(e->window, token);
  }
  gtk_window_unminimize(e->window);
  gtk_window_present(e->window);
}

// The application's picture for a notification, from the icons built into
// the program. The icon name alone is not enough: a daemon finds it only in
// an installed icon theme, and a copy run from its folder installs none, so
// daemons that ignore the "desktop-entry" hint would show their own default
// instead. The picture goes as image data, which every daemon that draws
// images takes before any icon name. The builder registered the icons when
// it checked the window's icon among them.
void set_app_picture(NotifyNotification* n, const std::string& identifier) {
  const std::string resource = "/tavo/icons/hicolor/128x128/apps/" + identifier + ".png";
  GObjectPtr<GdkPixbuf> picture =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_resource(resource.c_str(), nullptr));
  if (picture) notify_notification_set_image_from_pixbuf(n, picture.get());
}

bool init_once(const std::string& app_name) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
  return ready;
}

// A service that understands markup in bodies reads "<", ">" and "&" as
// markup, so the text is escaped for it and shows as it was given; to any
// other service the body is plain text already. The summary is plain text to
// every service (the protocol allows no markup in it) and goes as it is.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l; l = l->next)
    if (l->data && std::string_view(static_cast<const char*>(l->data)) == "body-markup")
      markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

// Only the three characters that markup gives a meaning to in text are
// replaced; quotes and apostrophes stay as they are, for services that read
// the body as markup show them as typed either way.
std::string body_text(std::string_view body) {
  if (!server_reads_body_markup()) return std::string(body);
  return markup_escaped(body, Quotes::kept);
}

// Shows `title` and `body`: on `existing`, its texts replaced, when one is
// given, otherwise on a new notification. Every notification the plug-in
// shows passes through here, the first of a series and the ones that replace
// it alike, so the body is made fit for the service in this one place.
Result<GObjectPtr<NotifyNotification>> present(AppCore& core,
                                               GObjectPtr<NotifyNotification> existing,
                                               std::string_view title, std::string_view body) {
  if (!init_once(core.context.product_name)) return fail("Notifications could not be set up.");
  const std::string t(title), b = body_text(body);
  GObjectPtr<NotifyNotification> n = std::move(existing);
  if (n) {
    notify_notification_update(n.get(), t.c_str(), b.c_str(), nullptr);
  } else {
    n = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(t.c_str(), b.c_str(), core.context.identifier.c_str()));
    if (!n) return fail("The notification could not be made.");
    // Lets the desktop show the application's own name and icon beside it.
    notify_notification_set_hint(n.get(), "desktop-entry",
                                 g_variant_new_string(core.context.identifier.c_str()));
    set_app_picture(n.get(), core.context.identifier);
    notify_notification_add_action(
        n.get(), "default", "Open", on_default, new std::weak_ptr<AppCore>(core.self),
        [](gpointer p) noexcept { delete static_cast<std::weak_ptr<AppCore>*>(p); });
    // The handler goes with the notification.
    connect(n.get(), "closed", on_closed, std::make_unique<ListRef>(core.notification_list))
        .release();
  }
  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) return std::unexpected(to_error(error));
  return n;
}

Result<void> enabled(const AppCore& core) {
  if (!core.notifications || !core.notification_list) return fail("Notifications are not enabled.");
  return {};
}

}  // namespace

Result<void> show_notification(App app, std::string_view series, bool replace,
                               std::string_view title, std::string_view body) {
  AppCore& core = app.core();
  TAVO_CHECK(enabled(core));
  Notifications& list = *core.notification_list;
  GObjectPtr<NotifyNotification> previous;
  if (replace) {
    std::lock_guard lock(list.mutex);
    if (auto it = list.newest.find(series); it != list.newest.end())
      previous = GObjectPtr<NotifyNotification>::retain(it->second.get());
  }
  const bool replacing = static_cast<bool>(previous);
  TAVO_TRY(shown, present(core, std::move(previous), title, body));
  // A replaced notification is the series' newest already, and kept.
  if (replacing) return {};
  auto newest = GObjectPtr<NotifyNotification>::retain(shown->get());
  keep(list, std::move(*shown));
  GObjectPtr<NotifyNotification> replaced;
  {
    std::lock_guard lock(list.mutex);
    // After the end nothing is kept, the newest of a series neither.
    if (list.ended) {
      replaced = std::move(newest);
    } else if (auto it = list.newest.find(series); it != list.newest.end()) {
      replaced = std::exchange(it->second, std::move(newest));
    } else {
      list.newest.emplace(std::string(series), std::move(newest));
    }
  }
  // Released later, outside the lock: finalising touches the bus proxy.
  release_later(std::move(replaced));
  return {};
}

Result<void> show_notification(App app, std::string_view title, std::string_view body) {
  AppCore& core = app.core();
  TAVO_CHECK(enabled(core));
  TAVO_TRY(shown, present(core, {}, title, body));
  keep(*core.notification_list, std::move(*shown));
  return {};
}

}  // namespace tavo::fw
