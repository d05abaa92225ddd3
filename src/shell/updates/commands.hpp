#pragma once
// The three update commands the office page calls.

#include <chrono>
#include <nlohmann/json.hpp>

#include "framework/gtk/app/app.hpp"
#include "shell/updates/record.hpp"

namespace tavo::updates {

// {"current", "enabled", "phase"}; notes that the office is watching.
nlohmann::json update_state(Updates& updates, std::string_view current_version);
// False when updates are off in this build; otherwise asks for a check.
bool update_check(Updates& updates);
// How long a restart asked by the page waits for the page's answer to leave.
inline constexpr auto kRestartGrace = std::chrono::milliseconds(300);

// Restarts into the installed update, shortly, when the phase is "ready".
void update_restart(fw::App app, Updates& updates);
// Restarts into the installed update now. When the installed program cannot
// be run, the phase turns "failed" with the reason and this version keeps
// running.
void restart_now(fw::App app);

}  // namespace tavo::updates
