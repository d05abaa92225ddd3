#pragma once
// Replacing the application folder with the one in a verified archive.
//
// The archive (tar, compressed with zstd or gzip) is unpacked into a private
// directory beside the installed folder, on the same file system, taking only
// regular files, directories and symbolic links that stay inside the folder.
// Every entry is written relative to the new folder with the kernel holding
// each path beneath it, and every link is followed by the kernel once all
// entries are written, so a link counts as inside only when the kernel itself
// resolves it inside. What the archive unpacks to is capped in bytes and in
// entries. The unpacked folder must hold the product's program, an executable
// file at its top. Everything is
// flushed to the disk, and then the new folder and the installed one trade
// places in one rename, so the install path holds the whole old version or the
// whole new one at every moment. The old folder is removed afterwards; what an
// interrupted install leaves behind is removed by `clean_leftovers`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/core/error.hpp"

namespace tavo::fw::folder {

// The steps of an install, named for whoever watches them: the download is on
// the disk (not yet verified); the first file of the new folder is written;
// the new folder is complete and flushed, just before the swap; the swap is
// done, the old folder not yet removed.
enum class Step { downloaded, unpacking, unpacked, swapped };
using StepFn = std::function<void(Step)>;

// The product whose folder is replaced: its name, as the texts to the user
// give it, and the file name of its program at the folder's top.
struct Product {
  std::string name;
  std::string program;
};

// A private directory beside `installed` for one install, made 0700.
Result<std::filesystem::path> make_work_dir(const std::filesystem::path& installed);

// Removes the work directories of earlier installs that did not finish.
void clean_leftovers(const std::filesystem::path& installed);

// True when `installed` belongs to the system's package manager: a folder
// that its package marks, or one under /usr.
bool owned_by_system(const std::filesystem::path& installed);

// Fails with a text the user can act on when `installed` cannot be replaced:
// a folder of the system's package manager, or one that is not writable.
Result<void> check_replaceable(const std::filesystem::path& installed, const Product& product);

// How much an archive may unpack to: the bytes of its files, holes of sparse
// files included, and the number of its entries (the folder's own included).
struct Limits {
  std::uint64_t max_bytes = 2048ull << 20;
  std::uint64_t max_entries = 100000;
};

// Unpacks `archive` into `target` (which must not exist yet), which must then
// hold `product`'s program. On an error `target` may hold part of the
// archive; the caller removes it with the work directory around it.
Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                    const Product& product, const Limits& limits = {}, const StepFn& on_step = {});

// Puts every file and directory of the unpacked folder on the disk, so that a
// power loss after the swap finds the new folder whole.
Result<void> flush(const std::filesystem::path& target, const StepFn& on_step = {});

// Swaps `fresh` in at `installed` and removes the old folder.
Result<void> swap_in(const std::filesystem::path& fresh, const std::filesystem::path& installed,
                     const StepFn& on_step = {});

}  // namespace tavo::fw::folder
