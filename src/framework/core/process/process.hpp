#pragma once
// The process plug-in: starting programs with pipes, reading their output as
// an event stream, and making sure that every child is reaped.
//
// Two levels are offered. `start` is the plain one: it starts a program with
// each standard stream piped, sent to the null device or inherited, and hands
// back a `Process` whose owner decides when to wait. `spawn` builds the
// engine's kind of child: all three streams piped, one reader thread per
// output stream, and a waiter thread that reports the child's end the moment
// it exits, whoever else still holds its output pipes (a helper it started
// may keep them open for a long time). The three threads belong to the
// child's handle, which joins them when it goes. The events go to a sink that
// the caller gives, or to a bounded channel that the caller reads.
//
// A spawned child is tied to the shell's process: it receives SIGTERM when
// the shell ends in any way, a SIGKILL included, so that an engine which no
// longer reads its input cannot outlive the shell and keep its port. That
// signal reaches the child alone. The child also leads a process group of its
// own, which the programs it starts are in unless they leave it (a program
// meant to outlive the child starts a session of its own); its handle can end
// that whole group (`Child::end_group`).
//
// Every descriptor the shell keeps is close-on-exec, so no pipe end leaks into
// another child. No function here ever lets a child become a zombie that
// nobody waits for: a `Process` dropped before it was waited for hands its
// child to the plug-in's own thread, which reaps it once it has exited, and
// the waiter of `spawn` reaps once the child has exited and its handle is
// going, even when nobody reads the events any more. Until then an ended
// child stays a zombie, which keeps its id, and the id of its group, from
// being given to another process while the handle may still signal them.
//
// SIGPIPE: writing to the standard input of a child that has gone must not
// kill the shell. `Child::write` blocks SIGPIPE in the writing thread for the
// duration of the write and discards the signal it raised, so the library
// never changes the process-wide disposition behind the application's back.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/error.hpp"
#include "framework/core/runtime.hpp"

namespace tavo::fw::process {

struct Command {
  // A path, or a bare name looked up in the shell's own PATH (not in a PATH
  // given in `env`).
  std::string program;
  std::vector<std::string> args = {};
  // The child's working directory; the shell's own when not given.
  std::optional<std::filesystem::path> cwd = {};
  // Additions and overrides on top of the inherited environment, applied in
  // order, so a later entry for the same name wins.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// Settings the shell makes in its own environment for itself alone (the
// renderers it chooses for the machine). The programs it starts do not
// inherit them, and neither does the shell started again after an update,
// which makes its own choice. Only to be called before the program starts
// any thread.
void keep_from_children(std::string name);

// The shell's environment as a program it starts inherits it: without the
// settings above.
std::vector<std::string> inherited_environment();

// The program `name` beside the running executable. Fails with a sentence
// naming the program when there is no such file or it cannot be executed.
Result<Command> sidecar(std::string_view name);

// An owned file descriptor; closing happens exactly once, in the destructor or
// in `reset`.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// What becomes of each standard stream of a started child.
enum class Stdio { piped, null, inherit };

struct StdioSetup {
  Stdio in = Stdio::piped;
  Stdio out = Stdio::piped;
  Stdio err = Stdio::piped;
};

// How a child's exit was reported: at most one of the two is set, and neither
// only when the status was lost because something else reaped the child (an
// application that sets SIGCHLD to be ignored).
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
};

struct Event;
class Child;

// A started child that has not necessarily been reaped yet. Move-only; the
// owner is the only one who waits for or kills it, so the process id cannot be
// reused under it. Dropping an unreaped `Process` hands the child to the
// plug-in's own thread, which reaps it once it has exited; it neither kills
// the child nor closes anything else.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The shell's ends of the piped streams; empty for a stream that was not
  // piped or that was already taken.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has exited, without blocking. Once it reported an
  // exit, later calls report the same exit again.
  std::optional<Exit> try_wait();
  // Blocks until the child has exited and reaps it.
  Exit wait();
  // Sends SIGKILL, unless the child was already reaped.
  void kill();

 private:
  friend Result<Process> start(const Command& command, StdioSetup stdio);
  friend Result<Process> start_tied(const Command& command);
  friend Result<Child> spawn(Command command, std::function<void(Event)> sink);
  Process() = default;
  void release();

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  Fd stdin_, stdout_, stderr_;
};

// Starts `command`. A program that does not exist or cannot be executed, and a
// working directory that cannot be entered, are reported here as an error, not
// as a child that exits at once. The inherited environment is the shell's at
// the moment of the call.
Result<Process> start(const Command& command, StdioSetup stdio = {});

struct Event {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind;
  // For the two line kinds, what one read of the stream completed: either
  // one or more whole lines, each with its trailing "\n" and none longer
  // than 64 KiB, or a single piece without a line feed (a 64 KiB piece of a
  // longer line, or the last piece of the stream). `for_each_line` splits it.
  // The error text for `error`; empty for `terminated`.
  std::string bytes;
  // For `terminated`: exactly one of the two is set.
  std::optional<int> code;
  std::optional<int> signal;
};

// Lines longer than this arrive in pieces of this size.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Calls `fn` with each line of a line event's bytes, in place: every view
// ends in "\n" except a piece that has none.
template <typename F>
void for_each_line(std::string_view bytes, F&& fn) {
  while (!bytes.empty()) {
    std::size_t newline = bytes.find('\n');
    std::size_t length = newline == std::string_view::npos ? bytes.size() : newline + 1;
    fn(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
}
// The event channel holds at most this many events; a child that prints
// faster than its reader takes the events is slowed down rather than queued.
inline constexpr std::size_t kEventCapacity = 64;

struct Spawned;
struct ChildState;

// The shell's handle to a spawned child: its process id, the writing end of
// its standard input, the child's own handle for waiting and signals, and the
// reader and waiter threads. Move-only, and used by one thread at a time,
// which the lock of whatever record holds it provides.
//
// Dropping the handle closes standard input, which is how the shell asks the
// engine to stop; it never kills the child. It then joins the threads, so it
// returns once the child has ended, its events have gone to the sink and the
// waiter has reaped it: whoever drops a child that may not end by itself ends
// it first (`kill`, `end_group`). The readers stop there too: output that a
// helper of the child still writes to the inherited pipes is read and dropped
// while the handle lives, and once it has gone the shell's ends are closed.
// The handle must therefore not be dropped by the sink, nor by a thread that
// the sink waits for.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id stays readable after the child has gone; it is also the
  // id of the child's process group. Once the waiter has reaped the child
  // (after the handle went), the id may name another process.
  pid_t pid() const { return pid_; }
  // Writes all of `bytes` to the child's standard input. Fails when standard
  // input was closed or the child stopped reading (it has gone).
  Result<void> write(std::string_view bytes);
  void close_stdin() { stdin_.reset(); }
  // Waits up to `limit` for the child to end. Its exit once it has (with
  // neither field set when the status was lost), nothing while it runs.
  std::optional<Exit> wait_for(std::chrono::steady_clock::duration limit) const;
  // Sends SIGKILL to this child, never to a process that took its id: once
  // the child has been reaped this does nothing.
  void kill() const;
  // Ends the child's process group: SIGTERM to every process in it, then,
  // once `grace` has passed, SIGKILL to those still running; it returns as
  // soon as none runs, so a group that goes at once costs no waiting. Meant
  // for after the child itself has ended, when what is left are the helpers
  // it started and did not send away; a running child is in the group too.
  // Programs that started a session of their own are not in it. Blocks the
  // calling thread for up to `grace`. Does nothing when the child's status
  // was lost (its id may then be another's already).
  void end_group(std::chrono::steady_clock::duration grace) const;

 private:
  friend Result<Child> spawn(Command command, std::function<void(Event)> sink);
  // Closes standard input, lets the waiter reap the child once it has
  // exited, and joins the threads.
  void end() noexcept;
  Child(pid_t pid, Fd stdin_fd, std::shared_ptr<ChildState> state)
      : pid_(pid), stdin_(std::move(stdin_fd)), state_(std::move(state)) {}

  pid_t pid_ = -1;
  Fd stdin_;
  std::shared_ptr<ChildState> state_;
  // Held while the handle lives; the readers see it close when it goes.
  Fd alive_;
  std::jthread out_reader_, err_reader_, waiter_;
};

// Starts `command` with all three standard streams piped and hands every
// event to `sink`: the output of both streams as it comes, an `error` event
// when a stream could not be read, and finally one `terminated` event as soon
// as the child has exited, carrying the output that the child wrote before
// it. Nothing reaches the sink after the termination; output that others
// still write to the pipes is read and dropped while the handle lives. The
// sink runs on the reader and waiter threads, one call at a time, and a reader reads no further
// while the sink holds its event, which is the bound on the memory that a flooding child can take.
// When the child cannot be reaped no termination comes.
Result<Child> spawn(Command command, std::function<void(Event)> sink);

// The receiving end of the events and the child handle. The channel carries
// the events of the sink above and is closed after the termination. A
// receiver that closes the channel early is harmless: the readers keep
// draining the child's output and the waiter still reaps it. The handle is
// dropped only once the channel needs no more reading by the thread that
// drops it, or after the channel was closed: a full channel would keep the
// readers, and with them the drop, waiting.
struct Spawned {
  ChannelPtr<Event> events;
  Child child;
};

// `spawn` with a channel of `kEventCapacity` events as the sink.
Result<Spawned> spawn(Command command);

// Runs a program with standard input and output on the null device (standard
// error too when `discard_stderr`, otherwise the shell's own) and waits for
// it. The result is the exit code, or 128 plus the signal number when a signal
// ended it, as a shell reports it.
Result<int> run_and_wait(const Command& command, bool discard_stderr);

// Starts a program without waiting for it, all its standard streams on the
// null device; the plug-in's own thread reaps it. Errors are dropped: this is for
// handing things to the desktop (a URL to the system's opener), where nobody
// could act on a failure.
void start_detached(const Command& command);

}  // namespace tavo::fw::process
