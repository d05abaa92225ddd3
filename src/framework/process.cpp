#include "framework/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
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
    auto moved = above_standard(std::move(end));
    if (!moved) return std::unexpected(moved.error());
    end = std::move(*moved);
  }
  return pipe;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The inherited environment with the command's additions applied in order.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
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

// Reads one output stream to its end and sends it as line events. Once the
// receiver has closed the channel the stream is still read to its end, and
// discarded, so that the child never blocks on a full pipe.
void pump_lines(Fd fd, Event::Kind kind, const ChannelPtr<Event>& events) noexcept {
  try {
    bool delivering = true;
    auto deliver = [&](std::string piece) {
      if (delivering && !events->send(Event{kind, std::move(piece), {}, {}})) delivering = false;
    };
    std::string pending;
    std::string buffer(kMaxLine, '\0');
    for (;;) {
      ssize_t n = read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        if (delivering)
          events->send(Event{Event::Kind::error,
                             "Reading the output of the program failed: " + errno_text(err) + ".",
                             {},
                             {}});
        break;
      }
      if (n == 0) break;
      if (!delivering) continue;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        std::size_t newline = pending.find('\n', start);
        std::size_t length;
        if (newline != std::string::npos && newline - start < kMaxLine)
          length = newline - start + 1;
        else if (pending.size() - start >= kMaxLine)
          length = kMaxLine;
        else
          break;
        deliver(pending.substr(start, length));
        start += length;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) deliver(std::move(pending));
  } catch (...) {
    // Out of memory: the stream is abandoned. Closing our end (when `fd` goes)
    // turns the child's further writes into errors instead of a blocked pipe.
  }
}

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
    pid_t pid = pid_;
    try {
      std::thread([pid] { reap_blocking(pid); }).detach();
    } catch (...) {
      // Without a thread to wait in, the child stays a zombie until the shell
      // exits; blocking here until it ends could hang the caller for good.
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
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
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

Result<Spawned> spawn(Command command) {
  auto started = start(command, StdioSetup{});
  if (!started) return std::unexpected(started.error());

  auto events = make_channel<Event>(kEventCapacity);
  Fd out = started->take_stdout();
  Fd err = started->take_stderr();
  Child child(started->pid(), started->take_stdin());

  // The standard-output reader is also the waiter: when its stream ends it
  // waits for the standard-error reader, then reaps the child. The child is
  // reaped only after both streams are drained, so every line is in the
  // channel before the termination event.
  auto process = std::make_shared<Process>(std::move(*started));
  auto watch = [events, out = std::move(out), err = std::move(err), process]() mutable noexcept {
    std::thread err_reader;
    try {
      err_reader = std::thread([events, err = std::move(err)]() mutable noexcept {
        pump_lines(std::move(err), Event::Kind::stderr_line, events);
      });
    } catch (...) {
      // The descriptor went with the thread that never started, so the
      // child's writes to its error output fail instead of blocking.
      events->send(
          Event{Event::Kind::error, "The error output of the program cannot be read.", {}, {}});
    }
    pump_lines(std::move(out), Event::Kind::stdout_line, events);
    if (err_reader.joinable()) err_reader.join();
    Exit exit = process->wait();
    if (exit.code || exit.signal)
      events->send(Event{Event::Kind::terminated, {}, exit.code, exit.signal});
    events->close();
  };

  try {
    std::thread(std::move(watch)).detach();
  } catch (...) {
    // The child cannot be watched, so it is killed rather than left running
    // unseen; dropping the last reference to it then hands it to a reaper.
    process->kill();
    return fail("The output of the program cannot be read.");
  }
  return Spawned{std::move(events), std::move(child)};
}

Result<int> run_and_wait(const Command& command, bool discard_stderr) {
  auto process = start(
      command, StdioSetup{Stdio::null, Stdio::null, discard_stderr ? Stdio::null : Stdio::inherit});
  if (!process) return std::unexpected(process.error());
  Exit exit = process->wait();
  if (exit.code) return *exit.code;
  if (exit.signal) return 128 + *exit.signal;
  return fail("The exit status of " + command.program + " was lost.");
}

void start_detached(const Command& command) {
  // Dropping the process hands it to a reaper thread.
  (void)start(command, StdioSetup{Stdio::null, Stdio::null, Stdio::null});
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
