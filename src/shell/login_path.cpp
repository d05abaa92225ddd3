#include "shell/login_path.hpp"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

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
constexpr auto kAnswerWait = 5s;
constexpr auto kWatchInterval = 250ms;
constexpr auto kShellLifetime = 60s;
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

// The whole of `fd` as UTF-8 text; nothing on a read error or invalid UTF-8.
std::optional<std::string> read_text(const process::Fd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_cache(const std::filesystem::path& path) {
  // A cache that could not be passed on is ignored; the next capture
  // rewrites it.
  auto content = fw::read_kept_file(path, kMaxPathBytes);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  if (url::utf8::trim_white_space(*content).empty()) return std::nullopt;
  return content;
}

// The login shell, reached by the watchdog only through the lock. It is
// shared so that whichever thread ends last drops it.
struct LoginShell {
  explicit LoginShell(process::Process p) : process(std::move(p)) {}
  std::mutex lock;
  process::Process process;
};

void watch(const std::shared_ptr<LoginShell>& shell) noexcept {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kWatchInterval);
    std::lock_guard guard(shell->lock);
    if (shell->process.try_wait()) return;
    if (std::chrono::steady_clock::now() - started >= kShellLifetime) {
      shell->process.kill();
      shell->process.wait();
      return;
    }
  }
}

using Answer = std::optional<std::string>;

void read_answer(process::Fd out, const std::optional<std::filesystem::path>& cache,
                 const fw::ChannelPtr<Answer>& answers) noexcept {
  try {
    Answer value;
    if (auto output = read_text(out)) value = parse_login_path(*output);
    if (value && !passable(*value)) value.reset();
    out.reset();
    if (value && cache) {
      // The cache is a convenience for later launches; failing to keep it
      // changes nothing for this one.
      std::error_code ec;
      std::filesystem::create_directories(cache->parent_path(), ec);
      (void)fw::write_file_atomically(*cache, *value);
    }
    // After the caller has stopped waiting the channel is closed and the
    // answer is simply dropped.
    answers->send(std::move(value));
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

std::optional<std::string> login_path(const std::optional<std::filesystem::path>& data_dir) {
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

  auto shell = std::make_shared<LoginShell>(std::move(*started));
  auto answers = fw::make_channel<Answer>();
  try {
    std::thread([out = std::move(out), cache, answers]() mutable noexcept {
      read_answer(std::move(out), cache, answers);
    }).detach();
  } catch (...) {
    // No reader means no answer; the watchdog below still ends the shell.
  }
  try {
    std::thread([shell]() noexcept { watch(shell); }).detach();
  } catch (...) {
    // Without a watchdog the shell is reaped, unkilled, when the last
    // reference to it goes.
  }

  std::optional<Answer> answer = answers->recv_for(kAnswerWait);
  answers->close();
  if (answer && *answer) return std::move(**answer);

  if (!cache) return std::nullopt;
  return read_cache(*cache);
}

}  // namespace tavo
