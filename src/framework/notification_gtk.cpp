// The notification plug-in on libnotify, which speaks the session bus's
// org.freedesktop.Notifications protocol.

#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app_core_gtk.hpp"
#include "framework/notification.hpp"

namespace tavo::fw {

Builder& Builder::notifications() {
  core_->notifications = true;
  return *this;
}

Result<bool> App::is_focused(std::string_view label) const {
  TAVO_MAIN_THREAD(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  return static_cast<bool>(gtk_window_is_active(e->window));
}

namespace {

// libnotify delivers a click only to a notification object that is still
// alive, so each shown notification is kept until the service reports it
// closed. Services that keep notifications in a history may never report
// that; only the newest ones are kept then, and a click on an older one does
// nothing. Made once and never destroyed: a late signal at exit may reach it.
constexpr std::size_t kKeptNotifications = 64;

struct Kept {
  std::mutex mutex;
  std::deque<NotifyNotification*> items;  // each holds one reference
  // The newest notification of each series, each holding one reference.
  std::map<std::string, NotifyNotification*, std::less<>> newest;
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

void keep(GObjectPtr<NotifyNotification> n) {
  NotifyNotification* dropped = nullptr;
  {
    std::lock_guard lock(kept().mutex);
    kept().items.push_back(n.release());
    if (kept().items.size() > kKeptNotifications) {
      dropped = kept().items.front();
      kept().items.pop_front();
    }
  }
  // Released outside the lock: finalising disconnects from the bus proxy.
  if (dropped) g_object_unref(dropped);
}

gboolean forget(gpointer data) noexcept {
  auto* n = static_cast<NotifyNotification*>(data);
  bool found = false;
  {
    std::lock_guard lock(kept().mutex);
    auto& items = kept().items;
    if (auto it = std::find(items.begin(), items.end(), n); it != items.end()) {
      items.erase(it);
      found = true;
    }
  }
  if (found) g_object_unref(n);
  g_object_unref(n);  // the reference taken for this idle call
  return G_SOURCE_REMOVE;
}

gboolean forget_reference(gpointer data) noexcept {
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

void on_closed(NotifyNotification* n, gpointer) noexcept {
  // The object is in the middle of emitting its own signal, so it is let go
  // a moment later, with a reference that keeps it alive until then.
  g_idle_add(forget, g_object_ref(n));
}

// The default action: the user clicked the notification itself.
void on_default(NotifyNotification* n, char*, gpointer data) noexcept {
  auto* core = static_cast<AppCore*>(data);
  WindowEntry* e = core->find_window("main");
  if (!e || !e->window) return;
  // The service's activation token is the permission to take the focus: a
  // Wayland compositor refuses a window that asks without one, and on X11 it
  // carries the time of the click, which the window manager's focus-stealing
  // prevention compares.
  if (const char* token = notify_notification_get_activation_token(n); token && *token)
    gtk_window_set_startup_id(e->window, token);
  gtk_window_unminimize(e->window);
  gtk_window_present(e->window);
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
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> show_notification(App app, std::string_view series, bool replace,
                               std::string_view title, std::string_view body) {
  NotifyNotification* previous = nullptr;
  if (replace) {
    std::lock_guard lock(kept().mutex);
    if (auto it = kept().newest.find(series); it != kept().newest.end())
      previous = NOTIFY_NOTIFICATION(g_object_ref(it->second));
  }
  if (!previous) {
    if (auto shown = show_notification(app, title, body); !shown) return shown;
    // The notification just shown is the newest kept one.
    std::lock_guard lock(kept().mutex);
    if (kept().items.empty()) return {};
    NotifyNotification* n = NOTIFY_NOTIFICATION(g_object_ref(kept().items.back()));
    auto [it, added] = kept().newest.try_emplace(std::string(series), n);
    if (!added) {
      // Released later, outside the lock: finalising touches the bus proxy.
      previous = it->second;
      it->second = n;
    }
    if (previous) g_idle_add(forget_reference, previous);
    return {};
  }
  auto n = GObjectPtr<NotifyNotification>::adopt(previous);
  const std::string t(title), b(body);
  notify_notification_update(n.get(), t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) return std::unexpected(to_error(error));
  return {};
}

Result<void> show_notification(App app, std::string_view title, std::string_view body) {
  AppCore& core = app.core();
  if (!core.notifications) return fail("Notifications are not enabled.");
  if (!init_once(core.context.product_name)) return fail("Notifications could not be set up.");

  const std::string t(title), b = body_text(body);
  auto n =
      GObjectPtr<NotifyNotification>::adopt(notify_notification_new(t.c_str(), b.c_str(), nullptr));
  if (!n) return fail("The notification could not be made.");
  // Lets the desktop show the application's own name and icon beside it.
  notify_notification_set_hint(n.get(), "desktop-entry",
                               g_variant_new_string(core.context.identifier.c_str()));
  // The core lives for the whole process, so the action may point at it.
  notify_notification_add_action(n.get(), "default", "Open", on_default, &core, nullptr);
  g_signal_connect(n.get(), "closed", G_CALLBACK(on_closed), nullptr);

  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) return std::unexpected(to_error(error));
  keep(std::move(n));
  return {};
}

}  // namespace tavo::fw
