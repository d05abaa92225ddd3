// Engine output watcher throughput and memory.
//
//   tavo-bench-engine-output watch BYTES ROUNDS   spawns a writer child through
//       the process plug-in with an OutputWatcher as the sink of its events,
//       as the shell's engine watcher does
//   tavo-bench-engine-output plain BYTES ROUNDS   starts the same writer with a
//       plain pipe and copies what it reads to /dev/null: the floor that any
//       reader of the child's output pays
//   tavo-bench-engine-output write BYTES          the writer itself
//   tavo-bench-engine-output burst LINES ROUNDS   a burst of LINES notify lines,
//       each with a desk of its own, read by the watcher into a notice batch
//       the way the shell's reader hands them over
//   tavo-bench-engine-output burst-plain LINES ROUNDS   the same burst read
//       plainly and copied to /dev/null
//   tavo-bench-engine-output write-burst LINES    the burst's writer
//
// The burst modes time from the first byte read to the end of the stream, so
// that starting the writer and making its text count for neither side.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "framework/core/process/process.hpp"
#include "shell/engine_output.hpp"
#include "shell/notice_batch.hpp"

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
      .notify = [&](std::span<const std::string_view> run) { notices += run.size(); },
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

// The burst that the test engine writes: one notify line for each step, each
// naming a desk of its own, written in one go.
int write_burst(std::size_t lines) {
  std::string text = std::string(tavo::kOfficeMarker) + "http://127.0.0.1:4173/\n";
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    text += std::string(tavo::kNotifyMarker) + R"({"title": "step )" + n + R"(", "body": "body )" +
            n + R"(", "open": {"root": "/p", "agent": "agent )" + n + "\"}}\n";
  }
  for (std::size_t at = 0; at < text.size();) {
    ssize_t done = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (done < 0) return 1;
    at += static_cast<std::size_t>(done);
  }
  return 0;
}

process::Command burst_writer(std::size_t lines) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return process::Command{self, {"write-burst", std::to_string(lines)}};
}

// One round of the shell's reader on a burst: the process plug-in's reader,
// the watcher, and the hand-over to a batch under its lock, a long run being
// read before the lock is taken, as the shell does it. The newest desk is
// checked, so that nothing is skipped unseen.
double burst_once(std::size_t lines) {
  std::mutex batch_mutex;
  tavo::NoticeBatch batch;
  tavo::OutputWatcher watcher(tavo::OutputWatcher::Hooks{
      .notify =
          [&](std::span<const std::string_view> run) {
            std::optional<tavo::NoticeBatch::Outcome> read;
            if (!tavo::NoticeBatch::fits(run)) read = tavo::NoticeBatch::read(run);
            std::lock_guard lock(batch_mutex);
            if (read) {
              batch.add(std::move(*read));
            } else {
              batch.add(run);
            }
          },
      .accept = [](std::string_view) { return true; },
  });
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  auto child = process::spawn(burst_writer(lines), [&](process::Event event) {
    using Kind = process::Event::Kind;
    if (event.kind == Kind::stdout_line || event.kind == Kind::stderr_line) {
      if (!first) first = Clock::now();
      watcher.on_lines(event.bytes);
      last = Clock::now();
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
  const std::string newest = "agent " + std::to_string(lines - 1);
  auto outcome = batch.take();
  if (!first || !outcome.reopen || outcome.reopen->find(newest) == std::string::npos) {
    std::fprintf(stderr, "the burst's newest desk was not kept\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(last - *first).count();
}

// One round of the burst's floor: the same writer's pipe read in 64 KiB
// pieces and copied to the null device.
double burst_plain_once(std::size_t lines) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = process::start(burst_writer(lines),
                              {process::Stdio::null, process::Stdio::piped, process::Stdio::null});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    std::exit(1);
  }
  process::Fd out = child->take_stdout();
  std::vector<char> buffer(process::kMaxLine);
  std::optional<Clock::time_point> first;
  for (;;) {
    ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!first) first = Clock::now();
    if (::write(null, buffer.data(), static_cast<std::size_t>(n)) < 0) std::exit(1);
  }
  const auto last = Clock::now();
  child->wait();
  ::close(null);
  if (!first) std::exit(1);
  return std::chrono::duration<double>(last - *first).count();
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
  if (args.size() == 2 && args[0] == "write-burst")
    return write_burst(std::stoull(std::string(args[1])));
  const std::vector<std::string_view> modes = {"watch", "plain", "burst", "burst-plain"};
  if (args.size() != 3 || std::find(modes.begin(), modes.end(), args[0]) == modes.end()) {
    std::fprintf(stderr,
                 "usage: %s watch|plain|burst|burst-plain AMOUNT ROUNDS | write|write-burst "
                 "AMOUNT\n",
                 argv[0]);
    return 2;
  }
  std::size_t bytes = std::stoull(std::string(args[1]));
  int rounds = std::max(1, std::stoi(std::string(args[2])));
  auto once = args[0] == "watch"   ? watch_once
              : args[0] == "plain" ? plain_once
              : args[0] == "burst" ? burst_once
                                   : burst_plain_once;
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, once(bytes));
  std::printf("%s %zu %.6f %ld\n", std::string(args[0]).c_str(), bytes, best, peak_kib());
  return 0;
}
