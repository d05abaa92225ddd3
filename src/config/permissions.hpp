#pragma once
// The permission rules that travel with the configuration record: which page
// contexts may call which command. They are the boundary between the shell
// and the office page.

#include <array>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"

namespace tavo::config {

// The shell's own commands, each allowed by "allow-" + its name with hyphens.
inline constexpr std::array<std::string_view, 12> kShellCommands = {
    "browser_bounds", "browser_close_tab", "browser_cookies", "browser_forget",
    "browser_go",     "browser_hide",      "browser_show",    "browser_snapshot",
    "browser_tabs",   "update_check",      "update_restart",  "update_state",
};

// Both rule sets cover the office view "main" only: browser tabs and pop-up
// windows are covered by neither. "local-defaults" grants the framework's
// default core set to the built-in pages; "office-access" grants the twelve
// commands and three window operations to the built-in pages and to pages on
// http://127.0.0.1 at any port. The port is chosen when the engine starts, so
// the pattern is only the outer bound: the framework also requires the
// caller's origin to be the one origin the running engine announced, so
// another server on the loopback address is never the office.
std::vector<fw::Capability> capabilities();

}  // namespace tavo::config
