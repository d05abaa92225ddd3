#pragma once
// Files the shell keeps are replaced whole: the new content goes to a
// temporary file in the same directory, is flushed to the disk and then
// renamed over the old file, so a crash at any moment leaves either the old
// file or the new one, never half of either.

#include <filesystem>
#include <string_view>

#include "framework/error.hpp"

namespace tavo::fw {

// Replaces the content of `path` with `content`. The directory must exist;
// the caller decides whether to create it. On failure the old file, if any,
// is untouched and no temporary file is left behind.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tavo::fw
