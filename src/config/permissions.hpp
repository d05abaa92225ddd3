#pragma once
// The permission rules that travel with the configuration record: which page
// contexts may call which command. They are the boundary between the shell
// and the office page.

#include <span>
#include <string_view>
#include <vector>

#include "framework/core/ipc/ipc.hpp"

namespace tavo::config {

// Both rule sets cover the office view "main" only: browser tabs and pop-up
// windows are covered by neither. "local-defaults" grants the framework's
// default core set to the built-in pages; "office-access" grants the shell's
// commands (each allowed by "allow-" + its name with hyphens; the names come
// from the dispatcher's table, shell/commands.hpp) and three window
// operations to the built-in pages and to pages on http://127.0.0.1 at any
// port. The port is chosen when the engine starts, so the pattern is only the
// outer bound: the framework also requires the caller's origin to be the one
// origin the running engine announced, so another server on the loopback
// address is never the office.
std::vector<fw::Capability> capabilities(std::span<const std::string_view> shell_commands);

}  // namespace tavo::config
