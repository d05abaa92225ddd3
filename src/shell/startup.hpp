#pragma once
// Pieces of start-up that are worth testing on their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"
#include "shell/records.hpp"

namespace tavo {

inline constexpr const char* kBuildFailure = "error while building the TAVO Office app";

// The main window: label "main", the splash page, 1360 x 860 at first and at
// least 900 x 600, its navigation decided with the shared office URL.
fw::WindowOptions main_window_options(const OfficeUrl& office);

// The HTTPS address of the release description on the update server.
std::string update_endpoint();

// Where this copy's updates come from: it updates itself only with an update
// address that parsed, a key to check updates with, and a folder that the
// system's package manager does not own; a copy of the package manager gets
// them from there, and any other copy (a build without a key) gets none.
enum class UpdateSource { itself, package_manager, none };
UpdateSource update_source(bool endpoint_parsed, std::string_view public_key,
                           const std::optional<std::filesystem::path>& installed);

// Prints the build failure and gives the exit status for it.
int report_build_failure(const fw::Error& error);

}  // namespace tavo
