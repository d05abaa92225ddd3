#pragma once
// Files the shell keeps are replaced whole: the new content goes to a
// temporary file in the same directory, is flushed to the disk and then
// renamed over the old file, so a crash at any moment leaves either the old
// file or the new one, never half of either.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/error.hpp"

namespace tavo::fw {

// Replaces the content of `path` with `content`. The directory must exist;
// the caller decides whether to create it. On failure the old file, if any,
// is untouched and no temporary file is left behind.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Reads a file the program kept, as long as it is what such a file can be: a
// regular file (after symbolic links) of at most `limit` bytes. Anything else
// (a device, a FIFO, a directory, a larger file, a read error) gives nothing,
// without blocking and without reading more than `limit` bytes, so a file
// replaced by a link to /dev/zero or by a FIFO cannot hang or swamp the
// caller.
std::optional<std::string> read_kept_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace tavo::fw
