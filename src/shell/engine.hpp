#pragma once
// The engine supervisor: launching the office engine, watching its output,
// the error page, and stopping the engine at quit.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/process/process.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/office_faults.hpp"

namespace tavo {

// The login shell's PATH for the engine, once the login shell has answered or
// about 5 s have passed (see login_path).
using LoginPath = std::shared_future<std::optional<std::string>>;

// Asks the login shell for its PATH on the runtime's blocking pool and
// returns at once. Called at process start, so that the login shell runs while GTK and
// the window start.
LoginPath capture_login_path(fw::App app);

// How long the splash stays after a failed launch before the launch-failure
// page replaces it.
inline constexpr std::chrono::milliseconds kLaunchFailureDelay{800};

// Launches the engine with `path` and starts its output watcher. Called once,
// on the main thread, by the set-up hook, which it never blocks: what can fail
// at once (resources, home, the sidecar) is returned as the text that the
// launch-failure page shows (the caller passes it to `show_launch_failure`);
// the spawn itself waits for the PATH on the runtime's blocking pool, and its
// failure goes to `show_launch_failure` from there. Once the application has
// quit (`Engine::stopped`), no engine is started, and one that started
// meanwhile is stopped at once.
fw::Result<void> start_engine(fw::App app, LoginPath path);

// Puts the launch-failure page "The office could not start." with `detail`
// in the main window, kLaunchFailureDelay after this call. Any thread.
void show_launch_failure(fw::App app, std::string detail);

// Replaces the main web view's page with the built-in error page `page`, and
// keeps it for `show_error_again`. Any thread.
void show_error(fw::App app, const ShellPage& page);

// How the exit page names the engine's crash log, "~/.tavo/office-crash.log"
// or the path under `tavo_home` when that is set; none when the engine wrote
// no log there. The file is never read.
std::optional<std::string> crash_log_name(const char* tavo_home, const char* home);

// Shows the last error page again, if one was shown; false when none was.
// A reload of the window uses it: behind an error page there is no page
// worth loading again, and the port of an ended engine may be anybody's.
bool show_error_again(fw::App app);

// How long the helpers that the engine left behind get to end on SIGTERM at
// quit before they are killed. Short, since quitting waits for it.
inline constexpr std::chrono::milliseconds kHelperGrace{200};

// Closes the engine's standard input, waits up to 3 s for it to go, then
// kills it. Once the engine has ended, the rest of its process group (the
// helpers it started and did not detach) is ended too: SIGTERM, then SIGKILL
// after kHelperGrace for any still running. Programs that the engine started
// in a session of their own are meant to outlive the office and are left
// alone. The handle is consumed. Called by the exit handler.
//
// Whatever way the shell ends, the engine receives SIGTERM when the shell's
// process is gone (the process plug-in ties it to the shell), so a killed
// shell never leaves an engine behind holding its port.
void stop_engine(fw::process::Child child);

}  // namespace tavo
