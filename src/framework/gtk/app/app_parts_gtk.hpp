#pragma once
// What the files of the application's handle, builder, event loop and windows
// share with one another beyond the core (app_core_gtk.hpp). Only those
// framework files include this.

#include <functional>
#include <memory>
#include <string>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

// What every handler of a window's signals is given: the core and the
// window's entry. Each handler's own, owned by its connection.
struct EventData {
  AppCore* core;
  WindowEntry* entry;
};

// Tells the window hook of an event of the window (window_gtk.cpp).
void emit(AppCore& core, WindowEntry& entry, WindowEvent ev);

// Ends the application the way closing the main window does (app_gtk.cpp).
// Main thread.
void close_main_window(AppCore& core);
// Once the loop has ended after App::restart: ends and collects this
// process's children and runs the program in its place. Returns only when
// that fails, with the process's exit status, having said why on standard
// error (restart_gtk.cpp).
int exec_restart(AppCore& core);

// Runs a script in the view's page, without waiting for its result
// (app_gtk.cpp).
void evaluate(WebKitWebView* view, const std::string& script);
// Whether `uri` names a document of the built-in assets (app_gtk.cpp).
bool is_asset_address(const char* uri);

// The navigation policy of a window's views (navigation_gtk.cpp): the
// handler of their "decide-policy" signal, and the guard that their own
// documents carry, installed in each of the window's views or in none.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept;
void guard_top_navigations(WindowEntry& entry,
                           const std::function<std::unique_ptr<EventData>()>& data);

// The handler of a window's frame clock after each frame, which trims the
// heap once the windows have drawn nothing for a moment (heap_gtk.cpp).
void on_after_paint(GdkFrameClock*, gpointer data) noexcept;

// Keeps the shared memory that a window's frames are drawn through on X11
// from one frame to the next, for frames of the window's present size
// (frame_memory_x11_gtk.cpp). Main thread; does nothing off X11 or with a
// renderer other than cairo.
void keep_frame_memory(WindowEntry& entry);

// Keeps the frames' large buffers in the heap between frames instead of
// handing them back to the system after each (heap_gtk.cpp).
void keep_frame_buffers();

// Chooses GTK's and WebKit's renderers before either starts (renderers_gtk.cpp).
void choose_renderers();

}  // namespace tavo::fw
