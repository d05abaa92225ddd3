#pragma once
// The engine supervisor: launching the office engine, watching its output,
// the error page, and stopping the engine at quit.

#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/process.hpp"

namespace tavo {

// Launches the engine and starts its output watcher. Called once, on the main
// thread, by the set-up hook; waits up to about 5 s for the login-shell PATH.
// The error is the text that the launch-failure page shows.
fw::Result<void> start_engine(fw::App app);

// Replaces the main web view's page with an error page, and keeps it for
// `show_error_again`. Any thread.
void show_error(fw::App app, std::string_view title, std::string_view detail);

// Shows the last error page again, if one was shown; false when none was.
// A reload of the window uses it: behind an error page there is no page
// worth loading again, and the port of an ended engine may be anybody's.
bool show_error_again(fw::App app);

// Closes the engine's standard input, waits up to 3 s for it to go, then
// kills it. The handle is consumed. Called by the exit handler.
//
// Whatever way the shell ends, the engine receives SIGTERM when the shell's
// process is gone (the process plug-in ties it to the shell), so a killed
// shell never leaves an engine behind holding its port.
void stop_engine(fw::process::Child child);

}  // namespace tavo
