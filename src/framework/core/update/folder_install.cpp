#include "framework/core/update/folder_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavo::fw::folder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemInstall =
    "TAVO Office was installed by the system; update it with the system's package manager.";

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

// Whether a link at `link` (relative to the folder) to `target` stays inside
// the folder, judged on the text alone.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack;
  for (const auto& part : link.parent_path()) stack.push_back(part.string());
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    auto part = target.substr(start, end - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

Result<void> write_data(archive* a, int fd) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  while (true) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(std::string("The update archive is damaged: ") + archive_error_string(a) + ".");
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0)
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
    written = offset + static_cast<la_int64_t>(size);
  }
  // A sparse file ends with a hole that has no block of its own.
  if (::ftruncate(fd, written) != 0 && written != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < written)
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

Result<void> check_replaceable(const fs::path& installed) {
  // A folder of the system's package manager is the package manager's to
  // replace: its package marks it, and anything under /usr is the system's.
  auto text = installed.lexically_normal().string();
  std::error_code ec;
  if (text.starts_with("/usr/") || fs::exists(installed / "share" / "system-package", ec))
    return fail(std::string(kSystemInstall));
  if (::access(installed.parent_path().c_str(), W_OK) != 0 ||
      ::access(installed.c_str(), W_OK) != 0)
    return fail("The folder of TAVO Office (" + installed.string() +
                ") cannot be replaced by this user, so the update cannot be installed.");
  return {};
}

Result<void> unpack(const fs::path& archive_path, const fs::path& target, const StepFn& on_step) {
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
  bool folder_entry = false;

  // Paths made so far: directories may receive entries, links never lead
  // anywhere during the unpack, files are written once.
  std::set<fs::path> dirs{fs::path()};
  std::set<fs::path> taken;

  bool announced = false;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(std::string("The update archive is damaged: ") + archive_error_string(a.get()) +
                  ".");
    TAVO_TRY(rel, clean_path(archive_entry_pathname(entry)));
    if (rel->empty()) {
      // The folder itself, "./": only its permissions count.
      folder_entry = true;
      if (archive_entry_filetype(entry) == AE_IFDIR)
        ::chmod(target.c_str(), (static_cast<mode_t>(archive_entry_perm(entry)) & 0755) | 0700);
      continue;
    }
    // Every parent must be a directory made by this unpack, so no entry can
    // be written through a link.
    if (!dirs.contains(rel->parent_path()))
      return fail(
          "The update archive holds an entry outside a directory it made: " + rel->string() + ".");
    if (archive_entry_hardlink(entry))
      return fail("The update archive holds a hard link, which the folder may not have.");
    fs::path full = target / *rel;
    auto type = archive_entry_filetype(entry);
    auto mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    if (type == AE_IFDIR) {
      if (dirs.contains(*rel)) continue;
      if (taken.contains(*rel))
        return fail("The update archive holds " + rel->string() + " twice.");
      if (::mkdir(full.c_str(), 0700) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      ::chmod(full.c_str(), mode | 0700);
      dirs.insert(*rel);
      taken.insert(*rel);
    } else if (type == AE_IFREG) {
      if (taken.contains(*rel))
        return fail("The update archive holds " + rel->string() + " twice.");
      Fd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.fd < 0) return fail("The update could not be unpacked: " + errno_text() + ".");
      if (auto wrote = write_data(a.get(), fd.fd); !wrote) return wrote;
      if (::fchmod(fd.fd, mode | 0600) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      // The disk starts writing now, while the next files are unpacked; the
      // flush before the swap then mostly finds the work done.
      ::sync_file_range(fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      taken.insert(*rel);
      // Told once, with the first file on the disk and the rest to come.
      if (!announced) {
        announced = true;
        if (on_step) on_step(Step::unpacking);
      }
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_stays_inside(*rel, to))
        return fail("The update archive holds a link that leads outside its folder: " +
                    rel->string() + ".");
      if (taken.contains(*rel))
        return fail("The update archive holds " + rel->string() + " twice.");
      if (::symlink(to, full.c_str()) != 0)
        return fail("The update could not be unpacked: " + errno_text() + ".");
      taken.insert(*rel);
    } else {
      return fail("The update archive holds something that is not a file, a directory or a link: " +
                  rel->string() + ".");
    }
  }

  struct stat st {};
  fs::path exe = target / "tavo-office";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("The update does not hold the TAVO Office program.");
  if (!folder_entry) ::chmod(target.c_str(), 0755);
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
