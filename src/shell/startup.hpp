#pragma once
// Pieces of start-up that are worth testing on their own.

#include <string>

#include "framework/gtk/app/app.hpp"
#include "shell/records.hpp"

namespace tavo {

inline constexpr const char* kBuildFailure = "error while building the TAVO Office app";

// The main window: label "main", the splash page, 1360 x 860 at first and at
// least 900 x 600, its navigation decided with the shared office URL.
fw::WindowOptions main_window_options(const OfficeUrl& office);

// The HTTPS address of the release description on the update server.
std::string update_endpoint();

// Prints the build failure and gives the exit status for it.
int report_build_failure(const fw::Error& error);

}  // namespace tavo
