#pragma once
// The framework's private state. Only the framework's GTK files include this.
//
// The application handles share the core; it goes with the last of them.
// Nothing the core owns holds a handle: what is stored or posted holds a weak
// one (WeakApp), which no longer locks once the event loop has ended. When the
// loop ends, `run` stops the runtime, so that no task outlives it, and drops
// the work that will never run (loop_gtk.cpp).

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "framework/core/heap_trim.hpp"
#include "framework/core/update/updater.hpp"
#include "framework/core/window_state.hpp"
#include "framework/gtk/app/app.hpp"
#include "framework/gtk/gobject.hpp"

namespace tavo::fw {

struct WindowEntry {
  WindowEntry() = default;
  WindowEntry(const WindowEntry&) = delete;
  WindowEntry& operator=(const WindowEntry&) = delete;
  ~WindowEntry() {
    g_clear_weak_pointer(&page_focus);
    g_clear_weak_pointer(&focused_button);
  }

  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK (the application holds it)
  WebKitWebView* view = nullptr;  // a child of the window
  // The splash layer over `view` (see WindowOptions::splash_layer), owned by
  // the window's overlay; null once it has gone or when there is none.
  WebKitWebView* splash = nullptr;
  GtkOverlay* overlay = nullptr;  // the window's child, which holds the views
  // Follows the keyboard focus itself, from the display's focus events. The
  // window's is-active can come from the window manager's record instead,
  // which may still name this window while another has the keys (a window
  // that opened just before another one, on a busy X11 desktop).
  GtkEventControllerFocus* keys = nullptr;  // owned by the window
  bool navigated = false;                   // `view` has been sent to its first page
  // The splash went while it had the window's focus and another window had
  // the keyboard: the page takes the focus once this window is active again.
  bool page_focus_on_return = false;
  // The built-in pages that the application itself sent the views to and
  // that have not been shown yet. A view shows a document of the asset
  // origin only when it is one of these: no page can send the window to a
  // built-in page, whose origin the permission rules trust.
  std::vector<std::pair<WebKitWebView*, std::string>> own_loads;
  NavigationHandler navigation;
  // The window's documents report their own top-level navigations to other
  // origins before any request leaves (see guard_top_navigations).
  bool guarded = false;
  // The rules that refuse top-level documents of other origins in the web
  // process, and what they need to know of the view's navigations (see
  // top_navigation_filter_gtk.hpp); null without a navigation handler.
  std::shared_ptr<struct TopNavigations> top;
  std::vector<SignalConnection> signals;
  // Scripts asked for while the view was on its way to a new document.
  // Evaluated then, a script would run in the page that is being replaced (or
  // in the empty one before the first page), and be lost with it; so they
  // wait, in order, until the new document exists (its load has committed).
  // They do not wait for the document's images and the like: a resource
  // that never arrives would hold them for ever.
  std::vector<std::string> pending_scripts;
  // The views whose newest load has committed: their document is the one
  // that scripts reach, though it may still be loading its resources.
  std::vector<WebKitWebView*> committed;
  bool has_document(WebKitWebView* v) const {
    return std::find(committed.begin(), committed.end(), v) != committed.end();
  }
  void set_document(WebKitWebView* v, bool has) {
    std::erase(committed, v);
    if (has) committed.push_back(v);
  }
  // Whether a script for `v` must wait for the document that is on its way.
  bool holds_scripts(WebKitWebView* v) const {
    return webkit_web_view_is_loading(v) && !has_document(v);
  }
  guint save_source = 0;  // pending window-state save
  // The origin of the document that `view` last committed, as the web
  // engine serialises it, empty for an opaque one: the origin of every call
  // that the bridge's message handler hears from the view (ipc_gtk.cpp).
  std::string bridge_origin;

  // The view that shows the window's page: the splash while it is up.
  WebKitWebView* page_view() const { return splash && !navigated ? splash : view; }
  int last_width = 0, last_height = 0;

  // The page's faults (window_faults_gtk.cpp): its web process ending, and
  // top-level loads that fail or get no answer in time.
  AppCore* core = nullptr;
  std::function<void(ProcessEnd)> on_process_ended;
  std::function<void(const LoadFailure&)> on_load_failed;
  std::function<void(std::string_view)> on_page_action;
  // The context menu of the window's page (context_menus_gtk.cpp).
  std::function<void(std::string_view)> open_link_outside;
  bool developer_tools = false;
  std::chrono::milliseconds answer_limit{0};
  // The address of the application's own load of `view` that has not
  // committed yet, empty when there is none, and whether the view has gone
  // for it (its navigation was put to the policy).
  std::string asked;
  bool asked_underway = false;
  OwnedSource answer_timer;   // runs while a load waits for its first answer
  bool stopped_late = false;  // the load was stopped for want of an answer
  // The title strip of a window whose page runs under its title bar
  // (chrome_gtk.cpp); all null otherwise. The widgets belong to the window's
  // overlay, which keeps them above every child view.
  GtkWidget* chrome_start = nullptr;  // the window buttons at the left end
  GtkWidget* chrome_end = nullptr;    // the menu button and the buttons at the right end
  GtkWindowControls* controls_start = nullptr;
  GtkWindowControls* controls_end = nullptr;
  GtkMenuButton* menu_button = nullptr;
  // The web view that last had the keyboard (a weak pointer, null once the
  // view has gone), which gets it back when the menu closes, and the idle
  // source that gives it back.
  GtkWidget* page_focus = nullptr;
  OwnedSource refocus;
  // The window button that has the keyboard (a weak pointer, null once it
  // has gone or when none has it), its place among the buttons of its end
  // of the strip, and the idle source that gives the keyboard to its
  // successor when GTK has made the buttons anew.
  GtkWidget* focused_button = nullptr;
  GtkWindowControls* button_focus_in = nullptr;
  int button_focus = -1;
  OwnedSource buttons_renewed;
  // The script that tells each document where the strip's widgets are, and
  // its text, so that an unchanged layout is not sent again.
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> chrome_script{
      nullptr, webkit_user_script_unref};
  std::string chrome_metrics;
  // A block of the shared memory that the window's frames are drawn through
  // on X11, held so that the memory stays from one frame to the next, and
  // the frame size in bytes it was made for (frame_memory_x11_gtk.cpp).
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> frame_memory{
      nullptr, cairo_surface_destroy};
  std::size_t frame_memory_bytes = 0;
};

// The work posted to the main loop that has not run yet (App::post,
// App::post_after), so that what the loop will never run is destroyed when
// it ends, rather than left in the main context for good: a post_wait's
// closure holds the promise its caller waits on, and that caller wakes only
// once the closure is gone. Shared with each posted item, which may end after
// the core.
struct PostedWork {
  std::mutex mutex;
  std::unordered_set<GSource*> waiting;
  bool ended = false;  // the loop has ended: nothing more is attached
};
void end_posted_work(PostedWork& list);

struct AppCore {
  Context context;
  StateRegistry registry;
  // Made with the core, before the loop, so that work may start beside GTK's
  // own start; it has no thread until a job comes.
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();

  SetupHook setup;
  WindowEventHook window_hook;
  SecondLaunchCallback second_launch;
  RunEventHandler run_handler;
  std::vector<Capability> capabilities;
  CommandHandler command_handler;
  std::function<std::string(App)> trusted_remote;
  // The last call the permission rules judged, and their verdict. The rules
  // are fixed once the application is built and the verdict depends on
  // nothing but these four texts, so the page's repeated calls of one
  // command are judged by four comparisons instead of by parsing patterns
  // and origins again; the trusted origin is still asked for on every call.
  struct Verdict {
    std::string label, origin, command, trusted;
    bool allowed = false;
  };
  std::optional<Verdict> last_verdict;
  bool single_instance = false;
  bool window_state = false;

  std::thread::id main_thread;
  // The event loop has ended: weak handles lock no more (WeakApp::lock).
  std::atomic<bool> ended{false};
  GtkApplication* gapp = nullptr;
  bool activated = false;
  bool quitting = false;
  // The core's handlers of the desktop's settings (theme changes), dropped
  // when the loop ends.
  std::vector<SignalConnection> settings_signals;
  // The program that takes this process's place once the loop has ended,
  // set by App::restart on the main thread.
  std::optional<std::string> restart_into;

  // Keyed by window label; the window's web view shares the label.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;

  WindowStates saved_states;
  std::optional<std::filesystem::path> data_dir;
  std::weak_ptr<AppCore> self;
  std::shared_ptr<PostedWork> posted = std::make_shared<PostedWork>();

  // Browser views (browser_views_gtk.hpp): child views, pop-ups and network
  // sessions, kept apart from `windows`, which holds top-level windows only.
  // Made on first use, on the main thread.
  std::shared_ptr<struct BrowserViews> browser_views;

  // The heap is trimmed once the windows have drawn nothing for a moment
  // (heap_gtk.cpp): when the last frame was, the wait for the quiet spell,
  // and when the last trim was and what it left.
  gint64 last_paint = 0;
  OwnedSource trim_timer;
  std::optional<LastTrim> last_trim;

  App handle() { return App(self.lock()); }
  WindowEntry* find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // --- notifications and menus (notification_gtk.cpp, menu_gtk.cpp) ---
  bool notifications = false;  // the notification plug-in was registered
  // The shown notifications that are kept for their clicks; made when the
  // plug-in is registered, ended by `end_notifications` when the loop ends.
  std::shared_ptr<struct Notifications> notification_list;
  MenuListener menu_listener;  // receives the own items' identifiers

  // --- page tools (view_tools_gtk.cpp) ---
  // The find bars over the views, made on first use; and the print jobs that
  // have left their dialog, kept until the web engine has finished them.
  std::shared_ptr<struct FindBars> find_bars;
  std::vector<std::shared_ptr<struct PrintJob>> print_jobs;

  // --- updates and dialogs (updater_plugin_gtk.cpp, dialog_gtk.cpp) ---
  std::optional<UpdaterSettings> updater;  // the updater plug-in's settings, when registered
  bool dialogs = false;                    // the dialog plug-in was registered
};

// The first line of every main-thread-only call of the handle, in every
// build: a call from any other thread would touch GTK from two threads at
// once. It is reported with the caller's place; a debug build stops there, a
// release build logs it as a critical and goes on.
void report_wrong_thread(const std::source_location& where) noexcept;
inline void require_main_thread(const AppCore& core,
                                std::source_location where = std::source_location::current()) {
  if (std::this_thread::get_id() != core.main_thread) [[unlikely]]
    report_wrong_thread(where);
}

// The start of the quit, when the main window is asked to close: the
// runtime's stop token is requested, so that transfers and waits end at once,
// and the application's name on the session bus is given up, so that a launch
// from now on starts an instance of its own instead of handing over to this
// one, which may still take seconds to stop its helpers (loop_gtk.cpp).
void begin_quit(AppCore& core);

// Pieces implemented in their own files.
void register_asset_scheme(AppCore& core);
// Whether the context's front-end folder is among the built-in assets.
Result<void> check_built_in_assets(const Context& context);
void register_ipc_scheme(AppCore& core);
// Cancels every download the session starts, as soon as it starts: no page,
// whether the office, a tab or a pop-up, may write a file without the
// program asking for it, and the program asks for none.
void refuse_downloads(WebKitNetworkSession* session);
void install_app_icon(AppCore& core);
// Whether the context's window icon is the one built in.
Result<void> check_window_icon(const Context& context);
// Lets go of every kept notification; later ones are shown but not kept.
void end_notifications(AppCore& core);
void attach_bridge(AppCore& core, WindowEntry& entry);
void window_state_restore(AppCore& core, WindowEntry& entry);
void window_state_schedule_save(AppCore& core, WindowEntry& entry);
void window_state_save_now(AppCore& core, WindowEntry& entry);
// The window's place on an X11 desktop (window_place_x11_gtk.cpp); on any
// other, no position, no monitors worth placing on, and nothing done.
// `place_window` is called before the window is first shown, and
// `watch_window_moves` has every move of the window saved as a resize is.
std::optional<std::pair<int, int>> window_position(const WindowEntry& entry);
std::vector<MonitorArea> monitor_areas();
void place_window(WindowEntry& entry, std::pair<int, int> position);
void watch_window_moves(AppCore& core, WindowEntry& entry);
// Connects the handlers of the window's page faults that the options ask for.
void watch_window_faults(AppCore& core, WindowEntry& entry, const WindowOptions& options);
// Loads `url` in `view`, one of the entry's views, as the application's own
// load: a built-in page loaded this way may be shown.
void load_own(WindowEntry& entry, WebKitWebView* view, const std::string& url);
// Tells the page's fault handlers of a navigation of the window's view, so
// that they know when the load the application asked for is under way
// (window_faults_gtk.cpp).
void note_asked_navigation(WindowEntry& entry, WebKitNavigationPolicyDecision* decision);
// The context menus (context_menus_gtk.cpp): an application's menu for the
// window's page, and a browser's for a tab, without the items that open
// windows of their own.
void shape_page_menus(WindowEntry& entry, const WindowOptions& options);
SignalConnection shape_tab_menu(WebKitWebView* view);
// Hears the actions that the window's built-in pages ask for (page_actions_gtk.cpp).
void hear_page_actions(WindowEntry& entry, const WindowOptions& options);
// What a title strip does: hands the pointer to the window manager to move
// the window, and maximises or restores it.
void begin_window_move(WindowEntry& entry);
void toggle_window_maximized(WindowEntry& entry);
// The platform's reason for a web process's end, in the framework's terms.
ProcessEnd process_end(WebKitWebProcessTerminationReason reason);

// The title strip (chrome_gtk.cpp). `build_chrome` puts the window buttons
// into the overlay; `chrome_floor` is the lowest of its widgets, under which
// child views are stacked; `add_menu_button` shows the menu there.
void build_chrome(WindowEntry& entry, GtkOverlay* overlay, const WindowOptions& options);
GtkWidget* chrome_floor(WindowEntry& entry);
void add_menu_button(WindowEntry& entry, GMenuModel* model);
void update_chrome_metrics(WindowEntry& entry);

// The keyboard walk and names of web views (keyboard_walk_gtk.cpp). Every
// view the framework makes is of `walking_view_type`, which lets Tab and
// Shift+Tab leave the page for the window's controls and come back in.
// `name_view` gives a view its name for screen readers.
GType walking_view_type();
void name_view(WebKitWebView* view, const std::string& name);

// Page tools (view_tools_gtk.cpp). Spell checking for every view, in the
// user's languages; and the place of a find bar that searches a child view,
// laid over the child's rectangle (false for any other widget).
void enable_spell_checking();
bool place_find_bar(AppCore& core, GtkOverlay* overlay, GtkWidget* widget,
                    GdkRectangle* allocation);

// Browser views (browser_view_gtk.cpp, popups_gtk.cpp) that follow their
// window: the child views over it are hidden when its own view shows a new
// document, and the pop-ups close with the main window.
void hide_child_views_of(AppCore& core, GtkWindow* window);
void close_popups(AppCore& core);

}  // namespace tavo::fw
