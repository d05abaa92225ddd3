#pragma once
// The command dispatcher: the shell's commands by their exact names.

#include <span>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo {

// Runs or schedules the named command; false for a name it does not know.
bool dispatch(fw::App app, fw::Invoke& call);

// The names of the commands that `dispatch` knows, in byte order: the one
// list of them, from which the office's rule set is made too.
std::span<const std::string_view> command_names();

}  // namespace tavo
