#pragma once
// The restart prompt, offered once an update has been installed, unless the
// office page is following the update state itself.

#include <string>

#include "framework/gtk/app/app.hpp"
#include "framework/gtk/window/dialog.hpp"

namespace tavo::updates {

inline constexpr auto kPromptDelay = std::chrono::seconds(5);

// The prompt's texts for the installed version.
fw::MessageDialog restart_prompt(const std::string& version);

// Starts the prompt task and returns at once: 5 s later, when the office page
// has not read the update state for 90 s, the prompt is shown, and "Restart
// now" restarts into the installed version.
void ask_to_restart(fw::App app, std::string version);

}  // namespace tavo::updates
