#pragma once
// Where the application finds itself and keeps its files. These are derived
// from the process environment the way GLib derives them, so the answers
// match what the toolkit itself uses.

#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/core/error.hpp"

namespace tavo::fw::paths {

// The directory holding the running executable.
Result<std::filesystem::path> executable_dir();

// The resource directory: "resources" beside the executable, so a moved
// application folder keeps working.
Result<std::filesystem::path> resource_dir();

// Resolves a relative resource path inside the resource directory.
Result<std::filesystem::path> resolve_resource(std::string_view relative);

// The user's home directory: $HOME when set and absolute, else the password
// database entry. None when neither gives an answer.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();

// The application's own data directory: the user data directory joined with
// the application identifier.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace tavo::fw::paths
