#pragma once
// The framework's private state. Only the framework's GTK files include this.
//
// The application handles share the core; it goes with the last of them.
// When the event loop ends, `run` stops the runtime and drops the views and
// handlers that hold handles, so that no task outlives it and no cycle keeps
// it (app_gtk.cpp).

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cassert>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/gobject.hpp"
#include "framework/window_state.hpp"

namespace tavo::fw {

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK (the application holds it)
  WebKitWebView* view = nullptr;  // a child of the window
  NavigationHandler navigation;
  std::vector<SignalConnection> signals;
  // Scripts asked for while the view was loading. Evaluated then, a script
  // would run in the page that is being replaced (or in the empty one before
  // the first page), and be lost with it; so they wait, in order, until the
  // view has finished loading.
  std::vector<std::string> pending_scripts;
  guint save_source = 0;  // pending window-state save
  int last_width = 0, last_height = 0;
};

struct AppCore {
  Context context;
  StateRegistry registry;
  std::unique_ptr<Runtime> runtime;

  SetupHook setup;
  WindowEventHook window_hook;
  SecondLaunchCallback second_launch;
  RunEventHandler run_handler;
  std::vector<Capability> capabilities;
  CommandHandler command_handler;
  std::function<std::string(App)> trusted_remote;
  bool single_instance = false;
  bool window_state = false;

  std::thread::id main_thread;
  GtkApplication* gapp = nullptr;
  bool activated = false;
  bool quitting = false;

  // Keyed by window label; the window's web view shares the label.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;

  WindowStates saved_states;
  std::optional<std::filesystem::path> data_dir;
  std::weak_ptr<AppCore> self;

  // Browser views (browser_view_gtk.cpp): child views, pop-ups and network
  // sessions, kept apart from `windows`, which holds top-level windows only.
  // Made on first use, on the main thread.
  std::shared_ptr<struct BrowserViews> browser_views;

  App handle() { return App(self.lock()); }
  WindowEntry* find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // --- notifications and menus (notification_gtk.cpp, menu_gtk.cpp) ---
  bool notifications = false;  // the notification plug-in was registered
  MenuListener menu_listener;  // receives the own items' identifiers
};

// The first line of every main-thread-only call of the handle: a debug build
// stops at a call from any other thread, which would otherwise touch GTK from
// two threads at once.
#define TAVO_MAIN_THREAD(core) assert(std::this_thread::get_id() == (core).main_thread)

// Pieces implemented in their own files.
void register_asset_scheme(AppCore& core);
void register_ipc_scheme(AppCore& core);
// Cancels every download the session starts, as soon as it starts: no page,
// whether the office, a tab or a pop-up, may write a file without the
// program asking for it, and the program asks for none.
void refuse_downloads(WebKitNetworkSession* session);
void install_app_icon(AppCore& core);
void attach_bridge(AppCore& core, WindowEntry& entry);
void window_state_restore(AppCore& core, WindowEntry& entry);
void window_state_schedule_save(AppCore& core, WindowEntry& entry);
void window_state_save_now(AppCore& core, WindowEntry& entry);

}  // namespace tavo::fw
