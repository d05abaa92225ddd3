#include "framework/core/atomic_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>

namespace tavo::fw {
namespace {

std::string describe(const std::filesystem::path& path, int err) {
  return path.string() + ": " + std::generic_category().message(err) + ".";
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";

  // The temporary name is unique within the process (the counter) and across
  // processes (the pid); O_EXCL makes sure an old leftover is never reused.
  // The mode is the ordinary one, left to the umask, unlike mkstemp's 0600.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = directory / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(describe(temporary, errno));
  }
  if (fd < 0) return fail(describe(temporary, EEXIST));

  int err = 0;
  if (!write_all(fd, content) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return fail(describe(path, err));
  }

  // The rename itself lives in the directory; flushing it makes the new name
  // survive a power cut. A directory that cannot be flushed still holds the
  // complete file, so that is not reported.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::optional<std::string> read_kept_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) <= limit) {
    std::string content;
    content.resize(limit + 1);
    std::size_t have = 0;
    bool ok = true;
    // The file may grow after the size was taken; one byte more than the
    // limit tells that it did.
    while (have < content.size()) {
      ssize_t n = ::read(fd, content.data() + have, content.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (ok && have <= limit) {
      content.resize(have);
      text = std::move(content);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace tavo::fw
