#include "framework/core/update/folder_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::fw::folder {

namespace fs = std::filesystem;

namespace {

std::string work_prefix(const fs::path& installed) {
  return "." + installed.filename().string() + ".update-";
}

std::string errno_text() { return std::strerror(errno); }

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool fsync_path(const fs::path& p, bool directory) {
  Fd f(::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  return f.fd >= 0 && ::fsync(f.fd) == 0;
}

// The entry's path made relative and checked: no absolute path, no "..", no
// empty name. Nothing when it names the folder itself.
Result<fs::path> clean_path(const char* raw) {
  if (!raw || !*raw) return fail("The update archive holds an entry without a name.");
  std::string_view text(raw);
  if (text.front() == '/') return fail("The update archive holds an absolute path.");
  fs::path out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (part == "..") return fail("The update archive holds a path that leaves its folder.");
    if (!part.empty() && part != ".") out /= fs::path(part);
    start = end + 1;
  }
  return out;
}

// The kernel resolves every path of the unpack beneath the new folder: a
// ".." above it, an absolute link or a magic link on the way fails with EXDEV
// or ELOOP instead of leaving it, whatever links the archive made before.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int open_beneath(int dir, const char* path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kBeneath;
  long fd = -1;
  // EAGAIN: a rename elsewhere on the file system raced a "..", and the
  // kernel asks for the lookup again.
  for (int tries = 0; tries < 64; ++tries) {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

std::string size_text(std::uint64_t bytes) {
  static constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {1ull << 30, " GiB"}, {1ull << 20, " MiB"}, {1ull << 10, " KiB"}};
  for (auto [unit, name] : kUnits)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The bytes left for the files of one unpack. Each piece is taken before it
// is written, so the disk never holds more than the limit.
struct Budget {
  std::uint64_t max;
  std::uint64_t used = 0;

  Result<void> fits(std::uint64_t bytes) const {
    if (bytes > max - used)
      return fail("The update unpacks to more than " + size_text(max) +
                  ", more than an update may.");
    return {};
  }
  Result<void> take(std::uint64_t bytes) {
    TAVO_CHECK(fits(bytes));
    used += bytes;
    return {};
  }
};

std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Result<std::string> read_link(int root, const fs::path& link) {
  std::string text(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(root, link.c_str(), text.data(), text.size());
  if (n < 0) return fail("The update could not be unpacked: " + errno_text() + ".");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Whether a link that the kernel cannot follow to its end (a name on the way
// is missing, or is a file) would leave the folder once the missing names
// were made as directories. It walks the way the kernel does, through the
// links the folder holds, with missing names taken as directories from the
// first one on, so that "missing/../../x" counts as leaving.
Result<bool> dangling_link_leaves(int root, const fs::path& link) {
  std::vector<std::string> at;  // directories from the folder down, none a link
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  TAVO_TRY(first, read_link(root, link));
  if (first->starts_with('/')) return true;
  auto first_parts = parts_of(*first);
  std::deque<std::string> rest(first_parts.begin(), first_parts.end());
  bool missing = false;
  // The kernel follows at most 40 links on one path.
  int hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return true;
      at.pop_back();
      continue;
    }
    if (!missing) {
      fs::path here;
      for (const auto& p : at) here /= p;
      here /= part;
      struct stat st {};
      if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++hops > 40) return true;
        TAVO_TRY(target, read_link(root, here));
        if (target->starts_with('/')) return true;
        auto target_parts = parts_of(*target);
        rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
        continue;
      } else if (!S_ISDIR(st.st_mode)) {
        // A file holds no names; one put in its place later might.
        missing = true;
      }
    }
    at.push_back(std::move(part));
  }
  return false;
}

// Follows every link of the unpacked folder as the kernel will once it is
// installed: a link is inside only when the kernel resolves it beneath the
// folder, through the links it leads to, wherever in the archive they came.
Result<void> check_links(int root, const std::vector<fs::path>& links) {
  for (const auto& link : links) {
    Fd followed(open_beneath(root, link.c_str(), O_PATH));
    if (followed.fd >= 0) continue;
    bool leaves = true;
    if (errno == ENOENT || errno == ENOTDIR) {
      TAVO_TRY(dangling, dangling_link_leaves(root, link));
      leaves = *dangling;
    } else if (errno == ELOOP) {
      return fail("The update archive holds a chain of links too long to follow: " + link.string() +
                  ".");
    } else if (errno != EXDEV) {
      return fail("The update could not be unpacked: " + errno_text() + ".");
    }
    if (leaves)
      return fail(
          "The update archive holds a link that leads outside its folder: " + link.string() + ".");
  }
  return {};
}

// Writes the entry's data, taking every byte from the budget before it is
// written: the data and the holes of a sparse file alike, so that a file's
// length on the disk never passes what was taken.
Result<void> write_data(archive* a, int fd, std::uint64_t length, Budget& budget) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t pos = 0;  // where the next write lands
  std::uint64_t end = 0;  // the file's length so far
  while (true) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(std::string("The update archive is damaged: ") + archive_error_string(a) + ".");
    if (offset < 0) return fail("The update archive is damaged.");
    auto at = static_cast<std::uint64_t>(offset);
    TAVO_CHECK(budget.take(size + (at > end ? at - end : 0)));
    if (at != pos && ::lseek(fd, offset, SEEK_SET) < 0)
      return fail("The update could not be unpacked: " + errno_text() + ".");
    const char* p = static_cast<const char*>(block);
    for (std::size_t done = 0; done < size;) {
      ssize_t w = ::write(fd, p + done, size - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("The update could not be unpacked: " + errno_text() + ".");
      }
      done += static_cast<std::size_t>(w);
    }
    pos = at + size;
    end = std::max(end, pos);
  }
  // A sparse file may end with a hole that has no block of its own: the
  // file is as long as the archive says, and the hole is taken too.
  if (length > end) {
    TAVO_CHECK(budget.take(length - end));
    end = length;
  }
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0 && end != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < end)
      return fail("The update could not be unpacked: " + errno_text() + ".");
  }
  return {};
}

}  // namespace

Result<fs::path> make_work_dir(const fs::path& installed) {
  std::string templ = (installed.parent_path() / (work_prefix(installed) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    return fail("The update could not be prepared: " + errno_text() + ".");
  return fs::path(templ);
}

void clean_leftovers(const fs::path& installed) {
  std::error_code ec;
  auto prefix = work_prefix(installed);
  for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

bool owned_by_system(const fs::path& installed) {
  // Its package marks the folder, and anything under /usr is the system's.
  auto text = installed.lexically_normal().string();
  std::error_code ec;
  return text.starts_with("/usr/") || fs::exists(installed / "share" / "system-package", ec);
}

Result<void> check_replaceable(const fs::path& installed, const Product& product) {
  // A folder of the system's package manager is the package manager's to replace.
  if (owned_by_system(installed))
    return fail(product.name +
                " was installed by the system; update it with the system's package manager.");
  if (::access(installed.parent_path().c_str(), W_OK) != 0 ||
      ::access(installed.c_str(), W_OK) != 0)
    return fail("The folder of " + product.name + " (" + installed.string() +
                ") cannot be replaced by this user, so the update cannot be installed.");
  return {};
}

Result<void> unpack(const fs::path& archive_path, const fs::path& target, const Product& product,
                    const Limits& limits, const StepFn& on_step) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("The update could not be unpacked.");
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(std::string("The update archive cannot be read: ") + archive_error_string(a.get()) +
                ".");
  // Private while it is made; an archive without an entry for the folder
  // itself gets the usual permissions at the end.
  if (::mkdir(target.c_str(), 0700) != 0)
    return fail("The update could not be unpacked: " + errno_text() + ".");
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return fail("The update could not be unpacked: " + errno_text() + ".");
  bool folder_entry = false;

  // Paths made so far: directories may receive entries, links never lead
  // anywhere during the unpack, files are written once.
  std::set<fs::path> dirs{fs::path()};
  std::set<fs::path> taken;
  std::vector<fs::path> links;
  Budget budget{limits.max_bytes};
  std::uint64_t entries = 0;

  bool announced = false;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(std::string("The update archive is damaged: ") + archive_error_string(a.get()) +
                  ".");
    if (++entries > limits.max_entries)
      return fail("The update holds more than " + std::to_string(limits.max_entries) +
                  " entries, more than an update may.");
    TAVO_TRY(rel, clean_path(archive_entry_pathname(entry)));
    if (rel->empty()) {
      // The folder itself, "./": only its permissions count.
      folder_entry = true;
      if (archive_entry_filetype(entry) == AE_IFDIR)
        ::fchmod(root.fd, (static_cast<mode_t>(archive_entry_perm(entry)) & 0755) | 0700);
      continue;
    }
    // Every parent must be a directory made by this unpack, so no entry can
    // be written through a link.
    if (!dirs.contains(rel->parent_path()))
      return fail(
          "The update archive holds an entry outside a directory it made: " + rel->string() + ".");
    if (archive_entry_hardlink(entry))
      return fail("The update archive holds a hard link, which the folder may not have.");
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return fail("The update archive holds something that is not a file, a directory or a link: " +
                  rel->string() + ".");
    if (taken.contains(*rel)) {
      if (type == AE_IFDIR && dirs.contains(*rel)) continue;
      return fail("The update archive holds " + rel->string() + " twice.");
    }
    // The parent is opened by the kernel beneath the folder, and the entry
    // is made in it by name, so not even a link that slipped past the checks
    // above could carry a write outside.
    const fs::path parent_rel = rel->parent_path();
    Fd opened(parent_rel.empty() ? -1
                                 : open_beneath(root.fd, parent_rel.c_str(), O_PATH | O_DIRECTORY));
    if (!parent_rel.empty() && opened.fd < 0)
      return fail("The update could not be unpacked: " + errno_text() + ".");
    const int parent = parent_rel.empty() ? root.fd : opened.fd;
    const fs::path name = rel->filename();
    auto mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    if (type == AE_IFDIR) {
      if (::mkdirat(parent, name.c_str(), 0700) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      ::fchmodat(parent, name.c_str(), mode | 0700, 0);
      dirs.insert(*rel);
    } else if (type == AE_IFREG) {
      // The declared size is refused before a byte of it is written; the
      // bytes themselves are counted as they come, whatever the header said.
      std::uint64_t length = 0;
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        length = static_cast<std::uint64_t>(archive_entry_size(entry));
      TAVO_CHECK(budget.fits(length));
      Fd fd(open_beneath(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
      if (fd.fd < 0) return fail("The update could not be unpacked: " + errno_text() + ".");
      TAVO_CHECK(write_data(a.get(), fd.fd, length, budget));
      if (::fchmod(fd.fd, mode | 0600) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      // The disk starts writing now, while the next files are unpacked; the
      // flush before the swap then mostly finds the work done.
      ::sync_file_range(fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      // Told once, with the first file on the disk and the rest to come.
      if (!announced) {
        announced = true;
        if (on_step) on_step(Step::unpacking);
      }
    } else {
      const char* to = archive_entry_symlink(entry);
      if (!to || !*to)
        return fail("The update archive holds a link that leads outside its folder: " +
                    rel->string() + ".");
      if (::symlinkat(to, parent, name.c_str()) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      links.push_back(*rel);
    }
    taken.insert(*rel);
  }

  // Links are judged once every entry is written: a link may lead to a link
  // or a directory that comes later in the archive.
  TAVO_CHECK(check_links(root.fd, links));
  struct stat st {};
  if (product.program.empty() || product.program.find('/') != std::string::npos ||
      ::fstatat(root.fd, product.program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("The update does not hold the " + product.name + " program.");
  if (!folder_entry) ::fchmod(root.fd, 0755);
  return {};
}

Result<void> flush(const fs::path& target, const StepFn& on_step) {
  std::vector<fs::path> files, dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    (it->is_directory(ec) ? dirs : files).push_back(it->path());
  }
  if (ec) return fail("The update could not be written to the disk.");
  // Several flushes at once keep the disk's queue full; the writes were
  // started while unpacking, so most of each is done already.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (std::size_t i; (i = next++) < files.size();)
      if (!fsync_path(files[i], false)) ok = false;
  };
  {
    std::vector<std::jthread> helpers;
    for (int i = 0; i < 3; ++i) helpers.emplace_back(work);
    work();
  }
  if (!ok) return fail("The update could not be written to the disk.");
  // Directories last, deepest first, so every name is on the disk before the
  // swap makes the folder live.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (!fsync_path(*it, true)) return fail("The update could not be written to the disk.");
  if (!fsync_path(target, true)) return fail("The update could not be written to the disk.");
  if (on_step) on_step(Step::unpacked);
  return {};
}

Result<void> swap_in(const fs::path& fresh, const fs::path& installed, const StepFn& on_step) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0)
    return fail("The update could not be put in place: " + errno_text() + ".");
  // The exchange is one step; flushing the parent makes it last.
  fsync_path(installed.parent_path(), true);
  if (on_step) on_step(Step::swapped);
  // `fresh` now names the old folder, inside the work directory that the
  // caller removes.
  return {};
}

}  // namespace tavo::fw::folder
