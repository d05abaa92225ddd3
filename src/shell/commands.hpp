#pragma once
// The command dispatcher: the shell's commands by their exact names.

#include "framework/app.hpp"

namespace tavo {

// Runs or schedules the named command; false for a name it does not know.
bool dispatch(fw::App app, fw::Invoke& call);

}  // namespace tavo
