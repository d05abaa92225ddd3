// The actions that a window's built-in pages ask the application for, such as
// the Retry of an error page. A built-in page never goes anywhere by itself:
// where Retry leads is the application's to know, so no address that a page
// carries can be followed. The page's title strip asks here too, for the
// window's own moves ("window:start_dragging", "window:toggle_maximize"),
// since a built-in page may not reach the command bridge; so does the
// splash's, which shows in a view of its own over the window's.

#include <memory>
#include <string>
#include <string_view>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {

constexpr const char* kPageActionHandler = "tavoPage";

// Which of the window's views a handler hears: the window's own, or the
// splash laid over it while the first page loads. The view is looked up by
// its role when a message comes, since the splash goes once that page is in.
struct PageActionSource {
  WindowEntry* entry;
  bool splash;
};

void on_page_action(WebKitUserContentManager*, JSCValue* value, gpointer data) noexcept {
  const auto* source = static_cast<const PageActionSource*>(data);
  WindowEntry* entry = source->entry;
  WebKitWebView* view = source->splash ? entry->splash : entry->view;
  if (!view || !entry->window || !jsc_value_is_string(value)) return;
  // The handler lives in the page's own world, where every document of the
  // view can post to it; only a built-in page at the top is heard. Such a
  // page holds no frames, and no page can send the view to one.
  const char* uri = webkit_web_view_get_uri(view);
  std::string own(kAssetOrigin);
  own.push_back('/');
  if (!uri || !std::string_view(uri).starts_with(own)) return;
  GCharPtr action(jsc_value_to_string(value));
  const std::string_view asked(action.get());
  if (asked == "window:start_dragging") return begin_window_move(*entry);
  if (asked == "window:toggle_maximize") return toggle_window_maximized(*entry);
  // The splash offers nothing but the strip: the application's own actions
  // are heard from the window's page alone.
  if (source->splash || !entry->on_page_action) return;
  try {
    entry->on_page_action(action.get());
  } catch (...) {
  }
}

void listen(WindowEntry& entry, WebKitWebView* view, bool splash) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, kPageActionHandler, nullptr);
  std::string signal("script-message-received::");
  signal.append(kPageActionHandler);
  entry.signals.push_back(
      connect(content, signal.c_str(), on_page_action,
              std::make_unique<PageActionSource>(PageActionSource{&entry, splash})));
}

}  // namespace

void begin_window_move(WindowEntry& e) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(e.window));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_surface_get_display(surface));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  double x = 0, y = 0;
  gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y,
                          GDK_CURRENT_TIME);
}

void toggle_window_maximized(WindowEntry& e) {
  if (gtk_window_is_maximized(e.window))
    gtk_window_unmaximize(e.window);
  else
    gtk_window_maximize(e.window);
}

void hear_page_actions(WindowEntry& entry, const WindowOptions& options) {
  // The splash's strip moves the window whether or not the window's page has
  // actions of its own.
  if (entry.splash && options.overlay_title_bar) listen(entry, entry.splash, true);
  if (!options.on_page_action) return;
  entry.on_page_action = options.on_page_action;
  listen(entry, entry.view, false);
}

}  // namespace tavo::fw
