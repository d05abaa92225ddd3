#include "framework/core/process/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavo::fw::process {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Moves a descriptor above the three standard ones, so that the file actions
// that put the child's ends on 0, 1 and 2 can never overwrite one another. This
// only matters when the shell itself runs with a standard stream closed.
Result<Fd> above_standard(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail("A pipe could not be made: " + errno_text(errno) + ".");
  return Fd(moved);
}

// A close-on-exec pipe; [0] reads, [1] writes.
Result<std::array<Fd, 2>> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return fail("A pipe could not be made: " + errno_text(errno) + ".");
  std::array<Fd, 2> pipe{Fd(ends[0]), Fd(ends[1])};
  for (auto& end : pipe) {
    TAVO_TRY(moved, above_standard(std::move(end)));
    end = std::move(*moved);
  }
  return pipe;
}

// One of posix_spawn's records, made on construction and destroyed with its
// owner, so that every early return of a spawn frees it.
template <typename T, auto Init, auto Destroy>
class SpawnRecord {
 public:
  SpawnRecord() { Init(&record_); }
  ~SpawnRecord() { Destroy(&record_); }
  SpawnRecord(const SpawnRecord&) = delete;
  SpawnRecord& operator=(const SpawnRecord&) = delete;
  T* get() { return &record_; }

 private:
  T record_;
};

using FileActions = SpawnRecord<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnRecord<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Written only before any thread starts, read by the spawns after.
std::vector<std::string>& kept_from_children() {
  static std::vector<std::string> names;
  return names;
}

// The inherited environment with the command's additions applied in order.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env = inherited_environment();
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

Exit decode_status(int status) {
  if (WIFEXITED(status)) return Exit{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return Exit{std::nullopt, WTERMSIG(status)};
  return Exit{};
}

void reap_blocking(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What the readers and the waiter of one spawned child share. The sink is
// called under `sink_mutex` only, so that events arrive one at a time and in
// order, and never after `ended`.
struct Watch {
  std::function<void(Event)> sink;
  std::mutex sink_mutex;
  bool ended = false;

  // Set by each reader once everything that was in its pipe when the child
  // exited has gone to the sink (or its stream ended).
  std::mutex flush_mutex;
  std::condition_variable flushed_cv;
  int flushed = 0;

  void deliver(Event event) {
    std::lock_guard lock(sink_mutex);
    if (ended) return;
    try {
      sink(std::move(event));
    } catch (...) {
      // A sink that fails loses that event; the stream goes on.
    }
  }
  void mark_flushed() {
    {
      std::lock_guard lock(flush_mutex);
      ++flushed;
    }
    flushed_cv.notify_all();
  }
};

// Splits what has accumulated in `pending` into events: runs of whole lines of
// at most kMaxLine bytes, and kMaxLine pieces of longer lines. What remains in
// `pending` is the start of a line shorter than kMaxLine.
void emit_lines(std::string& pending, Event::Kind kind, Watch& watch) {
  std::size_t start = 0, batch = 0;  // [start, batch) is the run of whole lines
  auto flush_batch = [&] {
    if (batch > start) watch.deliver(Event{kind, pending.substr(start, batch - start), {}, {}});
    start = batch;
  };
  for (;;) {
    const char* base = pending.data() + batch;
    std::size_t left = pending.size() - batch;
    std::size_t window = std::min(left, kMaxLine);
    // The last line feed of the window ends the run; the lines are split
    // where they are used.
    const void* found = memrchr(base, '\n', window);
    if (found) {
      batch += static_cast<std::size_t>(static_cast<const char*>(found) - base) + 1;
      continue;
    }
    if (left < kMaxLine) break;
    flush_batch();
    watch.deliver(Event{kind, pending.substr(batch, kMaxLine), {}, {}});
    batch += kMaxLine;
    start = batch;
  }
  if (start == 0 && batch > 0 && pending.size() - batch <= batch) {
    // The usual case, one read of whole lines and the start of the next:
    // the event takes the buffer itself and only that start is copied out.
    std::string run = std::move(pending);
    pending.assign(run, batch);
    run.resize(batch);
    watch.deliver(Event{kind, std::move(run), {}, {}});
    return;
  }
  flush_batch();
  pending.erase(0, start);
}

// Reads one output stream to its end. While the child lives, what it writes
// goes to the sink as line events. When `exited` (the read end of a pipe that
// the waiter closes once the child is reaped) reports the end, the reader
// takes exactly what the pipe still held at that moment, which is everything
// the child wrote, delivers it with the unfinished last line, and tells the
// waiter. From then on the stream is read and dropped, so that a helper of
// the child that inherited the pipe never blocks on it, until it ends or
// `alive` (the read end of a pipe that the child's handle holds open) reports
// that the handle has gone: the reader then closes its end and leaves.
void pump(Fd fd, int exited, int alive, Event::Kind kind,
          const std::shared_ptr<Watch>& watch) noexcept {
  bool flushed = false;
  auto finish = [&] {
    if (!flushed) watch->mark_flushed();
    flushed = true;
  };
  try {
    std::string pending;
    // Reads at most `most` bytes straight onto the end of `pending`.
    auto read_some = [&](std::size_t most) -> ssize_t {
      ssize_t n = 0;
      const std::size_t had = pending.size();
      pending.resize_and_overwrite(had + std::min(most, kMaxLine), [&](char* data, std::size_t) {
        do {
          n = read(fd.get(), data + had, std::min(most, kMaxLine));
        } while (n < 0 && errno == EINTR);
        return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      return n;
    };
    for (;;) {
      // Until the child's end the reader watches for it; after, for the
      // handle's.
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {flushed ? alive : exited, POLLIN, 0}};
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (flushed && fds[1].revents != 0) break;
      if (!flushed && fds[1].revents != 0) {
        // The child is gone: take what it left in the pipe.
        int queued = 0;
        if (ioctl(fd.get(), FIONREAD, &queued) != 0) queued = 0;
        std::size_t left = static_cast<std::size_t>(queued);
        while (left > 0) {
          ssize_t n = read_some(left);
          if (n <= 0) break;
          left -= static_cast<std::size_t>(n);
          emit_lines(pending, kind, *watch);
        }
        if (!pending.empty()) watch->deliver(Event{kind, std::exchange(pending, {}), {}, {}});
        finish();
        continue;
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = read_some(kMaxLine);
      if (n < 0) {
        int err = errno;
        if (!flushed)
          watch->deliver(Event{Event::Kind::error,
                               "Reading the output of the program failed: " + errno_text(err) + ".",
                               {},
                               {}});
        break;
      }
      if (n == 0) break;
      if (flushed) {
        pending.clear();  // read after the end only to keep the pipe moving
        continue;
      }
      emit_lines(pending, kind, *watch);
    }
    if (!flushed && !pending.empty()) watch->deliver(Event{kind, std::move(pending), {}, {}});
  } catch (...) {
    // Out of memory: the stream is abandoned. Closing our end (when `fd` goes)
    // turns the child's further writes into errors instead of a blocked pipe.
  }
  finish();
}

// The program's path: as given when it names a file, otherwise the first
// executable file of that name in the shell's PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The plug-in's own thread. It starts the tied children: the parent-death
// signal follows the thread that forked, not the process, so the fork happens
// on this thread, which lives as long as the program. And it reaps the
// children of `Process` handles dropped before they were waited for: it
// watches each one's process handle and reaps it once it has exited. The
// thread is ended and joined when the program exits; children still running
// then are left to the system, and a start asked for after that fails.
class Home {
 public:
  static Home& get() {
    // The object itself stays for the whole process, so that a call that
    // comes after the end still finds it and is refused; only its thread ends.
    static Home* home = new Home;
    static const Ender ender{home};
    return *home;
  }

  // Runs `fork_child` on the thread and returns what it returned, or
  // -ECANCELED once the thread has ended.
  pid_t run(const std::function<pid_t()>& fork_child) {
    std::packaged_task<pid_t()> task(fork_child);
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return -ECANCELED;
      jobs_.push_back([&task] { task(); });
    }
    wake();
    return result.get();
  }

  // Reaps `pid`, a child of this process, once it has exited.
  void reap(pid_t pid) {
    Fd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    std::lock_guard lock(mutex_);
    if (ended_) return;
    reaping_.push_back({pid, std::move(handle)});
    wake();
  }

 private:
  struct Ender {
    Home* home;
    ~Ender() { home->end(); }
  };
  struct Reaped {
    pid_t pid;
    Fd handle;  // empty where the kernel gives no process handle
  };

  Home() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = Fd(ends[0]);
      wake_write_ = Fd(ends[1]);
    }
    thread_ = std::jthread([this] { loop(); });
  }

  void wake() {
    const char byte = 0;
    ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
    (void)ignored;
  }

  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}};
      bool without_handle = false;
      {
        std::lock_guard lock(mutex_);
        // Jobs asked for before the end still run, so that nobody waits for
        // them in vain.
        if (ended_ && jobs_.empty()) return;
        for (const auto& child : reaping_) {
          if (child.handle)
            fds.push_back({child.handle.get(), POLLIN, 0});
          else
            without_handle = true;
        }
      }
      // A child without a process handle can only be looked at now and then.
      int ready = poll(fds.data(), fds.size(), without_handle || !wake_read_ ? 100 : -1);
      if (ready < 0 && errno != EINTR) return;
      char drained[64];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      std::lock_guard lock(mutex_);
      std::erase_if(reaping_, [](const Reaped& child) {
        pid_t done;
        do {
          done = waitpid(child.pid, nullptr, WNOHANG);
        } while (done < 0 && errno == EINTR);
        return done != 0;
      });
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Reaped> reaping_;
  bool ended_ = false;
  Fd wake_read_, wake_write_;
  std::jthread thread_;
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (pid_ > 0 && !exit_) {
    try {
      Home::get().reap(pid_);
    } catch (...) {
      // Out of memory: the child stays a zombie until the shell exits;
      // blocking here until it ends could hang the caller for good.
    }
  }
  pid_ = -1;
  exit_.reset();
}

std::optional<Exit> Process::try_wait() {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return std::nullopt;
  // A failed wait means the child is not ours to wait for any more (someone
  // else reaped it); it counts as gone with its status lost.
  exit_ = done < 0 ? Exit{} : decode_status(status);
  return exit_;
}

Exit Process::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return Exit{};
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  exit_ = done < 0 ? Exit{} : decode_status(status);
  return *exit_;
}

void Process::kill() {
  if (pid_ > 0 && !exit_) ::kill(pid_, SIGKILL);
}

Result<Process> start(const Command& command, StdioSetup stdio) {
  if (command.program.empty()) return fail("No program was given to start.");
  if (command.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*command.cwd, ec))
      return fail("The working directory " + command.cwd->string() + " does not exist.");
  }

  FileActions actions;
  Process process;
  // The child's ends live until posix_spawn has duplicated them; they are
  // close-on-exec, so only the copies on 0, 1 and 2 reach the program.
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::piped: {
        TAVO_TRY(pipe, make_pipe());
        // Standard input: the child reads [0]; output streams: the child
        // writes [1].
        int child_side = target == STDIN_FILENO ? 0 : 1;
        child_ends[target] = std::move((*pipe)[child_side]);
        Fd& ours = target == STDIN_FILENO    ? process.stdin_
                   : target == STDOUT_FILENO ? process.stdout_
                                             : process.stderr_;
        ours = std::move((*pipe)[1 - child_side]);
        posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target);
        break;
      }
      case Stdio::null:
        posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::inherit:
        break;
    }
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the spawning thread or the shell happen to have set.
  SpawnAttributes attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  // glibc's posix_spawn reports a failed exec (and a failed chdir) as its
  // result, so a missing program is an error here rather than a child that
  // exits with 127.
  pid_t pid = -1;
  int err = posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(),
                         envp.data());
  if (err != 0)
    return fail("The program " + command.program + " could not be started: " + errno_text(err) +
                ".");
  process.pid_ = pid;
  return process;
}

Result<void> Child::write(std::string_view bytes) {
  if (!stdin_) return fail("The standard input of the program is closed.");

  // SIGPIPE is raised in the writing thread, so blocking it here and taking a
  // signal we caused off the pending set leaves the rest of the shell as it
  // was.
  sigset_t pipe_set, previous, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);

  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }

  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (err == EPIPE) return fail("The program has stopped reading its standard input.");
  if (err != 0) return fail("Writing to the program failed: " + errno_text(err) + ".");
  return {};
}

// Starts `command` with all three streams piped, forked on the plug-in's own
// thread with the parent-death signal set, so that the child ends with the
// shell. Only async-signal-safe calls happen between fork and exec.
Result<Process> start_tied(const Command& command) {
  if (command.program.empty()) return fail("No program was given to start.");
  if (command.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*command.cwd, ec))
      return fail("The working directory " + command.cwd->string() + " does not exist.");
  }
  auto program = resolve_program(command.program);
  if (!program)
    return fail("The program " + command.program + " could not be started: " + errno_text(ENOENT) +
                ".");

  Process process;
  std::array<Fd, 3> child_ends;
  for (int target = 0; target < 3; ++target) {
    TAVO_TRY(pipe, make_pipe());
    int child_side = target == STDIN_FILENO ? 0 : 1;
    child_ends[target] = std::move((*pipe)[child_side]);
    Fd& ours = target == STDIN_FILENO    ? process.stdin_
               : target == STDOUT_FILENO ? process.stdout_
                                         : process.stderr_;
    ours = std::move((*pipe)[1 - child_side]);
  }
  // The child reports a failed chdir or exec here; a successful exec closes
  // it, and the parent reads nothing.
  TAVO_TRY(status_pipe, make_pipe());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const char* path = program->c_str();
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;
  const int ends[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
  const int report = (*status_pipe)[1].get();

  pid_t pid = Home::get().run([&]() -> pid_t {
    const pid_t shell = getpid();
    pid_t forked = fork();
    if (forked < 0) return -errno;
    if (forked != 0) return forked;
    // The child.
    auto die = [report](int err) {
      ssize_t ignored = ::write(report, &err, sizeof err);
      (void)ignored;
      _exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    // SIGTERM, not SIGKILL: an engine may still tidy up after itself. The
    // signal reaches this child only; its own children are left alone.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
    // The shell may have ended before the signal was armed.
    if (getppid() != shell) _exit(127);
    // The child leads a process group of its own, which its helpers join
    // unless they move away, so that the group can be ended as a whole. It
    // happens before the exec that the parent waits for, so the group is
    // there by the time the parent hears of the child.
    if (setpgid(0, 0) != 0) die(errno);
    for (int target = 0; target < 3; ++target)
      if (dup2(ends[target], target) < 0) die(errno);
    if (cwd && chdir(cwd) != 0) die(errno);
    execve(path, argv.data(), envp.data());
    die(errno);
    return -1;
  });
  if (pid < 0)
    return fail("The program " + command.program + " could not be started: " + errno_text(-pid) +
                ".");
  process.pid_ = pid;
  for (auto& end : child_ends) end.reset();
  (*status_pipe)[1].reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read((*status_pipe)[0].get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    process.wait();
    return fail("The program " + command.program + " could not be started: " + errno_text(err) +
                ".");
  }
  return process;
}

struct ChildState {
  pid_t pid = -1;
  // The child's own handle, when the kernel gives one; signals sent through
  // it can only ever reach this child.
  Fd pidfd;
  mutable std::mutex mutex;
  mutable std::condition_variable changed_cv;
  // The child has ended (it may still wait to be reaped).
  bool exited = false;
  // The handle has gone, so nothing will signal the child or its group any
  // more and the waiter may reap it.
  bool released = false;
  // The child's id is no longer held for it: it was reaped, or the kernel
  // reaped it by itself and its status was lost.
  bool reaped = false;
  Exit exit;
};

namespace {

Exit decode_siginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return Exit{info.si_status, std::nullopt};
    case CLD_KILLED:
    case CLD_DUMPED:
      return Exit{std::nullopt, info.si_status};
    default:
      return Exit{};
  }
}

// Whether the kernel reaps this process's children by itself, in which case
// an ended child's id is not held until it is waited for.
bool children_reaped_by_the_kernel() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return true;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// Whether a process that has not ended belongs to the process group `group`,
// from each process's /proc/PID/stat ("PID (NAME) STATE PPID PGRP ..."). A
// zombie has ended: it only waits for its parent.
bool group_has_living_member(pid_t group) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char text[512];
    Fd fd(::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) continue;
    std::string_view stat(text, static_cast<std::size_t>(n));
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    char state = 0;
    long pgrp = 0;
    const std::string rest(stat.substr(close + 1));
    if (std::sscanf(rest.c_str(), " %c %*d %ld", &state, &pgrp) != 2) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

Result<Child> spawn(Command command, std::function<void(Event)> sink) {
  TAVO_TRY(started, start_tied(command));

  auto state = std::make_shared<ChildState>();
  state->pid = started->pid();
  state->pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, state->pid, 0)));
  auto watch = std::make_shared<Watch>();
  watch->sink = std::move(sink);
  Fd out = started->take_stdout();
  Fd err = started->take_stderr();
  Child child(started->pid(), started->take_stdin(), state);
  // From here on the waiter thread reaps the child, not the `Process`.
  started->pid_ = -1;

  // Closed by the waiter when the child has been reaped; the readers see its
  // read end become readable.
  auto exit_pipe = make_pipe();
  if (!exit_pipe) {
    child.kill();
    reap_blocking(state->pid);
    return std::unexpected(exit_pipe.error());
  }
  auto exited_read = std::make_shared<Fd>(std::move((*exit_pipe)[0]));
  auto exited_write = std::make_shared<Fd>(std::move((*exit_pipe)[1]));

  auto waiter = [state, watch, exited_read, exited_write]() mutable noexcept {
    // The child's end is learnt without reaping it: while it is not reaped,
    // its id, and so the id of the group it leads, cannot be given to
    // another process, which makes signals to either safe for as long as the
    // handle lives. The reaping waits for the handle to go.
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    Exit exit = rc == 0 ? decode_siginfo(info) : Exit{};
    {
      std::lock_guard lock(state->mutex);
      state->exited = true;
      state->exit = exit;
      // A failed wait means the kernel (or someone else) reaped the child.
      if (rc != 0) state->reaped = true;
    }
    state->changed_cv.notify_all();
    exited_write->reset();
    {
      std::unique_lock lock(watch->flush_mutex);
      watch->flushed_cv.wait(lock, [&] { return watch->flushed == 2; });
    }
    std::unique_lock lock(watch->sink_mutex);
    if (exit.code || exit.signal) {
      try {
        watch->sink(Event{Event::Kind::terminated, {}, exit.code, exit.signal});
      } catch (...) {
      }
    }
    watch->ended = true;
    // The sink may own resources that should not wait for the readers.
    watch->sink = [](Event) {};
    lock.unlock();

    // Reaped under the lock once the handle has gone, so `Child::kill` and
    // `Child::end_group`, which run only while it lives, never reach an id
    // that has been given to another process.
    std::unique_lock state_lock(state->mutex);
    state->changed_cv.wait(state_lock, [&] { return state->released || state->reaped; });
    if (!state->reaped) {
      reap_blocking(state->pid);
      state->reaped = true;
    }
  };

  // Held open by the handle; the readers stop draining once it closes.
  auto alive_pipe = make_pipe();
  if (!alive_pipe) {
    child.kill();
    reap_blocking(state->pid);
    return std::unexpected(alive_pipe.error());
  }
  auto alive_read = std::make_shared<Fd>(std::move((*alive_pipe)[0]));
  child.alive_ = std::move((*alive_pipe)[1]);

  auto reader = [watch, exited_read, alive_read](Fd fd, Event::Kind kind) {
    return [watch, exited_read, alive_read, fd = std::move(fd), kind]() mutable noexcept {
      pump(std::move(fd), exited_read->get(), alive_read->get(), kind, watch);
    };
  };
  try {
    child.out_reader_ = std::jthread(reader(std::move(out), Event::Kind::stdout_line));
  } catch (...) {
    watch->mark_flushed();
    watch->deliver(Event{Event::Kind::error, "The output of the program cannot be read.", {}, {}});
  }
  try {
    child.err_reader_ = std::jthread(reader(std::move(err), Event::Kind::stderr_line));
  } catch (...) {
    watch->mark_flushed();
    watch->deliver(
        Event{Event::Kind::error, "The error output of the program cannot be read.", {}, {}});
  }
  try {
    child.waiter_ = std::jthread(std::move(waiter));
  } catch (...) {
    // The child cannot be watched, so it is killed rather than left running
    // unseen, and reaped here; the readers end with its pipes.
    child.kill();
    reap_blocking(state->pid);
    {
      std::lock_guard lock(state->mutex);
      state->reaped = true;
    }
    return fail("The program cannot be watched.");
  }
  return child;
}

Result<Spawned> spawn(Command command) {
  auto events = make_channel<Event>(kEventCapacity);
  // The waiter drops the sink once the stream has ended, with or without a
  // termination (a lost status sends none); that closes the channel.
  struct CloseOnDrop {
    ChannelPtr<Event> events;
    ~CloseOnDrop() { events->close(); }
  };
  auto closer = std::make_shared<CloseOnDrop>();
  closer->events = events;
  auto sink = [events, closer](Event event) {
    bool terminated = event.kind == Event::Kind::terminated;
    events->send(std::move(event));
    if (terminated) events->close();
  };
  TAVO_TRY(child, spawn(std::move(command), std::move(sink)));
  return Spawned{std::move(events), std::move(*child)};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    state_ = std::move(other.state_);
    alive_ = std::move(other.alive_);
    out_reader_ = std::move(other.out_reader_);
    err_reader_ = std::move(other.err_reader_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::end() noexcept {
  stdin_.reset();
  if (state_) {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed_cv.notify_all();
    state_.reset();
  }
  alive_.reset();
  // The waiter ends once the child has, and the readers after it has and the
  // handle has gone: the wait is the child's own time to end.
  for (std::jthread* thread : {&waiter_, &out_reader_, &err_reader_})
    if (thread->joinable()) thread->join();
}

std::optional<Exit> Child::wait_for(std::chrono::steady_clock::duration limit) const {
  if (!state_) return Exit{};
  std::unique_lock lock(state_->mutex);
  if (!state_->changed_cv.wait_for(lock, limit, [&] { return state_->exited; }))
    return std::nullopt;
  return state_->exit;
}

void Child::kill() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  if (state_->pidfd)
    syscall(SYS_pidfd_send_signal, state_->pidfd.get(), SIGKILL, nullptr, 0);
  else
    ::kill(state_->pid, SIGKILL);
}

void Child::end_group(std::chrono::steady_clock::duration grace) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
  }
  // Where the kernel reaps ended children by itself, the child's id may be
  // free at any moment, and with it the group's: it is left alone then.
  if (children_reaped_by_the_kernel()) return;
  // The child is not reaped and cannot be while this handle lives, so the
  // group's id is still the child's and reaches nobody else's group.
  const pid_t group = state_->pid;
  if (::kill(-group, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (group_has_living_member(group)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-group, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<int> run_and_wait(const Command& command, bool discard_stderr) {
  TAVO_TRY(process, start(command, StdioSetup{Stdio::null, Stdio::null,
                                              discard_stderr ? Stdio::null : Stdio::inherit}));
  Exit exit = process->wait();
  if (exit.code) return *exit.code;
  if (exit.signal) return 128 + *exit.signal;
  return fail("The exit status of " + command.program + " was lost.");
}

void start_detached(const Command& command) {
  // Dropping the process hands it to the plug-in's own thread, which reaps it.
  (void)start(command, StdioSetup{Stdio::null, Stdio::null, Stdio::null});
}

void keep_from_children(std::string name) { kept_from_children().push_back(name + "="); }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (std::ranges::none_of(kept_from_children(),
                             [&](const std::string& prefix) { return text.starts_with(prefix); }))
      env.emplace_back(text);
  }
  return env;
}

Result<Command> sidecar(std::string_view name) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The application's own location is unknown: " + ec.message() + ".");
  std::filesystem::path candidate = exe.parent_path() / std::string(name);
  struct stat info;
  if (::stat(candidate.c_str(), &info) != 0)
    return fail("The program " + std::string(name) + " was not found beside the application.");
  if (!S_ISREG(info.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
    return fail("The program " + std::string(name) + " beside the application cannot be executed.");
  return Command{candidate.string(), {}, std::nullopt, {}};
}

}  // namespace tavo::fw::process
