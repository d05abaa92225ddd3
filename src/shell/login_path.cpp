#include "shell/login_path.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stop_token>

#include "framework/core/atomic_file.hpp"
#include "framework/core/process/process.hpp"
#include "framework/core/runtime.hpp"
#include "url/utf8.hpp"

namespace tavo {
namespace {

namespace process = fw::process;
using namespace std::chrono_literals;

constexpr std::string_view kStartMarker = "__TAVO_PATH__";
constexpr std::string_view kEndMarker = "__END__";
constexpr std::string_view kCaptureScript = "printf '__TAVO_PATH__%s__END__' \"$PATH\"";
constexpr std::string_view kDefaultShell = "/bin/zsh";
constexpr std::string_view kCacheName = "login-path";
constexpr auto kWatchInterval = 250ms;
// The kernel refuses to start a program with any one environment string
// longer than 128 KiB, "PATH=" and the final NUL included. A PATH that long
// would keep the engine from ever starting, so it is never used or kept.
constexpr std::size_t kMaxPathBytes = 128 * 1024 - sizeof("PATH=");

bool passable(std::string_view path) { return path.size() <= kMaxPathBytes; }

// Decoding leaves valid UTF-8 unchanged and changes every invalid sequence.
bool is_valid_utf8(std::string_view bytes) { return url::utf8::valid(bytes); }

std::string shell_program() {
  const char* shell = ::getenv("SHELL");
  if (shell == nullptr || !is_valid_utf8(shell)) return std::string(kDefaultShell);
  return shell;
}

std::optional<std::string> read_cache(const std::filesystem::path& path) {
  // A cache that could not be passed on is ignored; the next capture
  // rewrites it.
  auto content = fw::read_kept_file(path, kMaxPathBytes);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  if (url::utf8::trim_white_space(*content).empty()) return std::nullopt;
  return content;
}

using Answer = std::optional<std::string>;

// The login shell and what it says, for the job that hears it out. However
// the job ends (or if it never runs), the shell is ended and reaped and the
// caller's wait for the answer ends with it.
struct LoginShell {
  LoginShell(process::Process p, process::Fd o, fw::ChannelPtr<Answer> a)
      : process(std::move(p)), out(std::move(o)), answers(std::move(a)) {}
  LoginShell(const LoginShell&) = delete;
  LoginShell& operator=(const LoginShell&) = delete;
  ~LoginShell() {
    process.kill();
    (void)process.wait();
    answers->close();
  }
  process::Process process;
  process::Fd out;
  fw::ChannelPtr<Answer> answers;
};

// The answer in what the shell printed: nothing for invalid UTF-8, missing
// markers or a PATH too long to pass on.
Answer answer_in(const std::string& output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  Answer value = parse_login_path(output);
  if (!value || !passable(*value)) return std::nullopt;
  return value;
}

void keep(const std::optional<std::filesystem::path>& cache, const std::string& value) {
  if (!cache) return;
  // The cache is a convenience for later launches; failing to keep it changes
  // nothing for this one.
  std::error_code ec;
  std::filesystem::create_directories(cache->parent_path(), ec);
  (void)fw::write_file_atomically(*cache, value);
}

// The answer at the end of the shell's output, kept in the cache; nothing
// when the output could not be read to its end.
Answer conclude(const std::string& output, bool complete,
                const std::optional<std::filesystem::path>& cache) {
  if (!complete) return std::nullopt;
  Answer value = answer_in(output);
  if (value) keep(cache, *value);
  return value;
}

// Reads the shell's output to its end, then waits for the shell to exit, all
// within `lifetime` of `started` and only until the runtime stops: a
// shell still running then is killed. The answer goes to the cache and to the
// caller, who may have stopped waiting (the channel is closed then, and the
// answer only refreshes the cache for the next launch).
void hear_out(LoginShell& shell, const std::optional<std::filesystem::path>& cache,
              std::chrono::steady_clock::time_point started, std::chrono::milliseconds lifetime,
              std::stop_token stop) noexcept {
  try {
    // The runtime's stop wakes the wait below through this pipe.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    process::Fd stop_read(ends[0]);
    auto stop_write = std::make_shared<process::Fd>(ends[1]);
    std::stop_callback on_stop(stop, [stop_write] { stop_write->reset(); });
    process::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, shell.process.pid(), 0)));

    std::string output;
    char buffer[4096];
    const auto deadline = started + lifetime;
    for (;;) {
      if (!shell.out && shell.process.try_wait()) return;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return;
      // Without a process handle the shell's end can only be looked at now
      // and then, as soon as its output has ended.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
      if (!shell.out && !exited) wait = std::min<std::chrono::milliseconds>(wait, kWatchInterval);
      pollfd fds[2] = {{stop_read.get(), POLLIN, 0},
                       {shell.out ? shell.out.get() : exited.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2,
                         static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                             wait.count(), std::numeric_limits<int>::max())));
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // the runtime stops
      if (!shell.out || fds[1].revents == 0) continue;
      ssize_t n = ::read(shell.out.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // The end of the output, or a read error, which ends it too.
      shell.out.reset();
      shell.answers->send(conclude(output, /*complete=*/n == 0, cache));
    }
  } catch (...) {
    // Out of memory: the caller sees no answer and falls back to the cache.
  }
}

}  // namespace

std::optional<std::string> parse_login_path(std::string_view output) {
  std::size_t start = output.find(kStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(start + kStartMarker.size());
  std::size_t end = rest.find(kEndMarker);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::optional<std::string> login_path(fw::Runtime& runtime,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      LoginShellTimes times) {
  std::optional<std::filesystem::path> cache;
  if (data_dir) cache = *data_dir / kCacheName;

  process::Command command{shell_program(), {"-ilc", std::string(kCaptureScript)}, {}, {}};
  auto started =
      process::start(command, {process::Stdio::null, process::Stdio::piped, process::Stdio::null});
  // A shell that cannot be started says nothing about the cache's worth, so
  // the cache is not consulted either.
  if (!started) return std::nullopt;
  process::Fd out = started->take_stdout();
  if (!out) return std::nullopt;

  auto answers = fw::make_channel<Answer>();
  auto shell = std::make_shared<LoginShell>(std::move(*started), std::move(out), answers);
  // The rest of the shell's life is a job of the pool, which may outlive
  // this call: a late answer still refreshes the cache.
  const auto now = std::chrono::steady_clock::now();
  (void)runtime.blocking(
      [shell, cache, now, lifetime = times.lifetime, stop = runtime.stop_token()] {
        hear_out(*shell, cache, now, lifetime, stop);
      });
  shell.reset();

  std::optional<Answer> answer = answers->recv_for(times.answer_wait);
  answers->close();
  if (answer && *answer) return std::move(**answer);

  if (!cache) return std::nullopt;
  return read_cache(*cache);
}

}  // namespace tavo
