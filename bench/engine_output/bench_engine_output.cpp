// Engine output watcher throughput and memory.
//
//   tavo-bench-engine-output watch BYTES ROUNDS   spawns a writer child through
//       the process plug-in with an OutputWatcher as the sink of its events,
//       as the shell's engine watcher does
//   tavo-bench-engine-output plain BYTES ROUNDS   starts the same writer with a
//       plain pipe and copies what it reads to /dev/null: the floor that any
//       reader of the child's output pays
//   tavo-bench-engine-output write BYTES          the writer itself
//
// The first two print "<mode> <bytes> <best seconds> <peak KiB>", the peak
// being this process's VmHWM after all rounds. Each measurement runs in a
// process of its own, so a peak says what that amount of output cost.
//
// The writer prints what an engine prints, in the mixed sizes in which it
// arrives: the office announcement first (so the watcher keeps its tail the
// way it does once the office is shown), then log lines of assorted lengths
// with some non-ASCII text and notify-like lines, now and then a line far
// longer than the reader's 64 KiB pieces, written in chunks from one byte to
// a quarter of a megabyte.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "framework/core/process/process.hpp"
#include "shell/engine_output.hpp"

namespace {

namespace process = tavo::fw::process;
using Clock = std::chrono::steady_clock;

using tavo::bench::Rng;

// About 4 MiB of engine-like output, repeated to make up any amount.
std::string pattern() {
  static const char* const words[] = {"run",      "desk",    "agent",        "build", "ok",
                                      "tool",     "request", "wrote",        "read",  "done",
                                      "f\u00FCr", "\u2192",  "\u65E5\u672C", "cache", "step"};
  Rng r;
  std::string text;
  while (text.size() < (4u << 20)) {
    std::size_t kind = r.below(100);
    if (kind == 0) {
      // A line far longer than one read, as a minified bundle or a base64
      // blob in a log would be.
      text.append(100'000 + r.below(100'000), 'x');
    } else if (kind < 4) {
      text += std::string(tavo::kNotifyMarker) + R"({"kind":"finished","desk":"d-)" +
              std::to_string(r.below(1000)) + R"(","title":"Run finished"})";
    } else {
      std::size_t count = 2 + r.below(30);
      text += "[engine] ";
      for (std::size_t i = 0; i < count; ++i) {
        text += words[r.below(std::size(words))];
        text += ' ';
      }
    }
    text += '\n';
  }
  return text;
}

// Chunk sizes from one byte to a quarter of a megabyte, cycled.
constexpr std::size_t kChunks[] = {1, 17, 80, 512, 4096, 1000, 65536, 3, 262144, 9000, 200, 32768};

int write_output(std::size_t total) {
  const std::string text = pattern();
  const std::string announce = std::string(tavo::kOfficeMarker) + "http://127.0.0.1:4173/\n";
  if (::write(STDOUT_FILENO, announce.data(), announce.size()) < 0) return 1;
  std::size_t written = 0, at = 0, chunk = 0;
  while (written < total) {
    std::size_t n =
        std::min({kChunks[chunk++ % std::size(kChunks)], total - written, text.size() - at});
    ssize_t done = ::write(STDOUT_FILENO, text.data() + at, n);
    if (done < 0) return 1;
    written += static_cast<std::size_t>(done);
    at = (at + static_cast<std::size_t>(done)) % text.size();
  }
  return 0;
}

process::Command writer(std::size_t bytes) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return process::Command{self, {"write", std::to_string(bytes)}};
}

// One round of the watcher: the shell's own path from the child's pipes to
// the tail. The total is checked, so that nothing is skipped unseen.
double watch_once(std::size_t bytes) {
  std::size_t seen = 0, notices = 0;
  tavo::OutputWatcher watcher(tavo::OutputWatcher::Hooks{
      .notify = [&](std::string_view) { ++notices; },
      .accept = [](std::string_view) { return true; },
  });
  // The shell's watcher is the sink of the process plug-in, called on its
  // reader threads; the termination ends the round.
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  auto start = Clock::now();
  auto child = process::spawn(writer(bytes), [&](process::Event event) {
    using Kind = process::Event::Kind;
    if (event.kind == Kind::stdout_line || event.kind == Kind::stderr_line) {
      seen += event.bytes.size();
      watcher.on_lines(event.bytes);
    } else if (event.kind == Kind::terminated) {
      std::lock_guard lock(mutex);
      ended = true;
      done.notify_all();
    }
  });
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    std::exit(1);
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ended; });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ended || !watcher.ready() || notices == 0 || seen < bytes) {
    std::fprintf(stderr, "the watcher saw %zu of %zu bytes\n", seen, bytes);
    std::exit(1);
  }
  return seconds;
}

// One round of the floor: the same child, its pipe read in 64 KiB pieces, as
// the process plug-in reads it, and copied to the null device.
double plain_once(std::size_t bytes) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto start = Clock::now();
  auto child = process::start(writer(bytes),
                              {process::Stdio::null, process::Stdio::piped, process::Stdio::null});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    std::exit(1);
  }
  process::Fd out = child->take_stdout();
  std::vector<char> buffer(process::kMaxLine);
  std::size_t seen = 0;
  for (;;) {
    ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen += static_cast<std::size_t>(n);
    if (::write(null, buffer.data(), static_cast<std::size_t>(n)) < 0) std::exit(1);
  }
  child->wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(null);
  if (seen < bytes) {
    std::fprintf(stderr, "the plain read saw %zu of %zu bytes\n", seen, bytes);
    std::exit(1);
  }
  return seconds;
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "write")
    return write_output(std::stoull(std::string(args[1])));
  if (args.size() != 3 || (args[0] != "watch" && args[0] != "plain")) {
    std::fprintf(stderr, "usage: %s watch|plain BYTES ROUNDS | write BYTES\n", argv[0]);
    return 2;
  }
  std::size_t bytes = std::stoull(std::string(args[1]));
  int rounds = std::max(1, std::stoi(std::string(args[2])));
  double best = 1e300;
  for (int i = 0; i < rounds; ++i)
    best = std::min(best, args[0] == "watch" ? watch_once(bytes) : plain_once(bytes));
  std::printf("%s %zu %.6f %ld\n", std::string(args[0]).c_str(), bytes, best, peak_kib());
  return 0;
}
