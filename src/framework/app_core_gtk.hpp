#pragma once
// The framework's private state. Only the framework's GTK files include this.
//
// The core lives for the whole process: the application handle keeps it, and
// it is deliberately never destroyed at exit, so that background tasks still
// running when the loop ends never touch freed memory.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

  // The page's faults (window_faults_gtk.cpp): its web process ending, and
  // top-level loads that fail or get no answer in time.
  AppCore* core = nullptr;
  std::function<void(ProcessEnd)> on_process_ended;
  std::function<void(const LoadFailure&)> on_load_failed;
  std::chrono::milliseconds answer_limit{0};
  OwnedSource answer_timer;   // runs while a load waits for its first answer
  bool stopped_late = false;  // the load was stopped for want of an answer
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
// Connects the handlers of the window's page faults that the options ask for.
void watch_window_faults(AppCore& core, WindowEntry& entry, const WindowOptions& options);
// The platform's reason for a web process's end, in the framework's terms.
ProcessEnd process_end(WebKitWebProcessTerminationReason reason);

}  // namespace tavo::fw
