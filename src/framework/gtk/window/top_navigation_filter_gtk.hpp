#pragma once
// The web process's half of a window's navigation policy (see
// top_navigation_filter_gtk.cpp). Only the framework's GTK files include this.
//
// A window with a navigation handler owns one `TopNavigations` (in its
// entry); its view then loads a top-level document over the web only from
// the origin that the application itself last sent the window to. Every
// other top-level web document is refused inside the web process before its
// request is made, whoever started the navigation: the page, a frame of any
// origin, a redirect or a refresh.

#include <webkit/webkit.h>

#include <string>
#include <string_view>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

// Makes the entry's `top` and connects its handlers to the entry's view. Call
// it before the view's other load-failed handlers are connected: a refused
// document is no failure of the page, and they never hear of it.
void filter_top_navigations(AppCore& core, WindowEntry& entry);

// Loads `url` as the window's page. When it is a web address of an origin
// the view's rules do not let through yet, rules for that origin are made
// first and the load starts once the view has them; a later load asked for
// meanwhile wins.
void load_top_level(AppCore& core, WindowEntry& entry, const std::string& url);

// Whether a top-level navigation of the view to `uri`, which the page asked
// for, may be put to the window's handler: always when it stays on the page
// the application last sent the view to, and otherwise once per real press
// of the user on the view. A navigation that would leave the window without
// one (a script that sends the top elsewhere, in a loop or not) is dropped
// here: only what the user starts is handed on to the system.
bool may_hand_off(WindowEntry& entry, std::string_view uri);

// Remembers what a navigation request of the view says of itself (whether it
// carries the user's gesture, whether it follows a redirect), for the
// refusal that may follow it.
void note_navigation_action(WindowEntry& entry, WebKitNavigationAction* action);

}  // namespace tavo::fw
