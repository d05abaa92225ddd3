#include "framework/core/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tavo::fw::process {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
namespace fs = std::filesystem;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Everything a child sent, read until the channel closed.
struct Collected {
  std::vector<std::string> out, err, errors;
  std::optional<Event> terminated;
  bool terminated_last = true;  // No event came after the termination event.
  bool closed = false;          // The channel closed before the deadline.
};

Collected collect(const ChannelPtr<Event>& events, std::chrono::seconds limit = 20s) {
  Collected c;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events->recv_for(100ms);
    if (!event) {
      if (events->closed() && !events->try_recv()) {
        c.closed = true;
        break;
      }
      continue;
    }
    if (c.terminated) c.terminated_last = false;
    switch (event->kind) {
      case Event::Kind::stdout_line:
        for_each_line(event->bytes, [&](std::string_view line) { c.out.emplace_back(line); });
        break;
      case Event::Kind::stderr_line:
        for_each_line(event->bytes, [&](std::string_view line) { c.err.emplace_back(line); });
        break;
      case Event::Kind::error:
        c.errors.push_back(event->bytes);
        break;
      case Event::Kind::terminated:
        c.terminated = *event;
        break;
    }
  }
  return c;
}

Spawned spawn_ok(Command command) {
  auto spawned = spawn(std::move(command));
  if (!spawned) ADD_FAILURE() << spawned.error().text;
  return std::move(spawned).value();
}

// The state letter and parent of a process, from /proc; nothing once the
// process is gone (a zombie is still there, in state 'Z').
struct ProcStat {
  char state;
  pid_t parent;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat stat{};
  stat.state = text[close + 2];
  stat.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return stat;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = proc_stat(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->parent == ::getpid() && stat->state == 'Z')
      zombies.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return zombies;
}

// Reaping happens on other threads, so the checks give them a moment.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-proc-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ProcessSpawn, DeliversLinesOfBothStreamsThenTheExitCode) {
  auto spawned = spawn_ok(sh("echo one; echo two >&2; echo; printf 'no newline'; exit 3"));
  Collected c = collect(spawned.events);
  EXPECT_THAT(c.out, ElementsAre("one\n", "\n", "no newline"));
  EXPECT_THAT(c.err, ElementsAre("two\n"));
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, 3);
  EXPECT_EQ(c.terminated->signal, std::nullopt);
  EXPECT_TRUE(c.terminated_last);
  EXPECT_TRUE(c.closed);
}

TEST(ProcessSpawn, ReportsTheSignalThatEndedTheChild) {
  auto spawned = spawn_ok(sh("echo before; kill -TERM $$"));
  Collected c = collect(spawned.events);
  EXPECT_THAT(c.out, ElementsAre("before\n"));
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, std::nullopt);
  EXPECT_EQ(c.terminated->signal, SIGTERM);
}

TEST(ProcessSpawn, JoinsALineWrittenInSeveralPiecesBeforeDeliveringIt) {
  // Each write ends inside a line; what it started arrives with the rest of
  // its line, and the whole lines before it arrive at once.
  auto spawned = spawn_ok(
      sh("printf 'ab'; sleep 0.2; printf 'c\\nd'; sleep 0.2; printf 'e\\nf\\ng'; sleep 0.2; "
         "printf 'h\\n'"));
  Collected c = collect(spawned.events);
  EXPECT_THAT(c.out, ElementsAre("abc\n", "de\n", "f\n", "gh\n"));
}

TEST(ProcessSpawn, CutsLinesLongerThan64KiBIntoPieces) {
  // A marker printed right after a long line still arrives whole, in its own
  // event.
  auto spawned = spawn_ok(
      sh("head -c 150000 /dev/zero | tr '\\0' x; echo; echo 'TAVO office \xE2\x86\x92 http://x/'"));
  Collected c = collect(spawned.events);
  ASSERT_EQ(c.out.size(), 4u);
  EXPECT_EQ(c.out[0], std::string(kMaxLine, 'x'));
  EXPECT_EQ(c.out[1], std::string(kMaxLine, 'x'));
  EXPECT_EQ(c.out[2], std::string(150000 - 2 * kMaxLine, 'x') + "\n");
  EXPECT_EQ(c.out[3], "TAVO office \xE2\x86\x92 http://x/\n");
}

TEST(ProcessSpawn, FailsToStartWhatCannotBeRun) {
  TempDir dir;
  auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "echo hi\n";
  struct Case {
    Command command;
    std::string mentions;
  };
  std::vector<Case> cases = {
      {Command{"/nonexistent/tavo-program", {}, {}, {}}, "/nonexistent/tavo-program"},
      {Command{not_executable.string(), {}, {}, {}}, "plain.txt"},
      {Command{"tavo-no-such-program-on-path", {}, {}, {}}, "tavo-no-such-program-on-path"},
      {Command{"/bin/sh", {"-c", "true"}, dir.path() / "missing", {}}, "missing"},
  };
  for (const auto& c : cases) {
    auto spawned = spawn(c.command);
    ASSERT_FALSE(spawned) << c.mentions;
    EXPECT_THAT(spawned.error().text, HasSubstr(c.mentions));
  }
}

TEST(ProcessSpawn, AppliesTheWorkingDirectoryAndTheEnvironmentInOrder) {
  TempDir dir;
  ::setenv("TAVO_PROCESS_TEST_INHERITED", "from the shell", 1);
  Command command =
      sh("pwd; echo \"$TAVO_A\"; echo \"$TAVO_B\"; echo \"$TAVO_PROCESS_TEST_INHERITED\"");
  command.cwd = dir.path();
  command.env = {{"TAVO_A", "first"}, {"TAVO_B", "two words"}, {"TAVO_A", "second"}};
  auto spawned = spawn_ok(command);
  ::unsetenv("TAVO_PROCESS_TEST_INHERITED");
  Collected c = collect(spawned.events);
  EXPECT_THAT(c.out, ElementsAre(std::filesystem::canonical(dir.path()).string() + "\n", "second\n",
                                 "two words\n", "from the shell\n"));
}

TEST(ProcessSpawn, KeepsTheShellsPipeEndsOutOfOtherChildren) {
  auto holder = start(Command{"cat"}, StdioSetup{Stdio::piped, Stdio::piped, Stdio::null});
  ASSERT_TRUE(holder) << holder.error().text;
  Fd in = holder->take_stdin();
  Fd out = holder->take_stdout();
  auto spawned = spawn_ok(sh("ls /proc/$$/fd"));
  Collected c = collect(spawned.events);
  // Descriptors that the test's own runner left open may show up too; only
  // ours must not.
  EXPECT_THAT(c.out, IsSupersetOf({"0\n", "1\n", "2\n"}));
  EXPECT_THAT(c.out, Not(Contains(std::to_string(in.get()) + "\n")));
  EXPECT_THAT(c.out, Not(Contains(std::to_string(out.get()) + "\n")));
}

TEST(ProcessChild, DroppingTheHandleClosesStandardInput) {
  auto spawned = spawn_ok(Command{"cat", {}, {}, {}});
  ASSERT_TRUE(spawned.child.write("hello\n"));
  auto echoed = spawned.events->recv_for(5s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->bytes, "hello\n");
  { Child dropped = std::move(spawned.child); }
  Collected c = collect(spawned.events, 5s);
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, 0);
}

TEST(ProcessChild, WritingToAChildThatHasGoneFailsWithoutSignallingTheShell) {
  auto spawned = spawn_ok(sh("exit 0"));
  Collected c = collect(spawned.events);
  ASSERT_TRUE(c.terminated);
  // Far more than a pipe holds, so the write cannot succeed into the buffer.
  auto written = spawned.child.write(std::string(1 << 20, 'x'));
  EXPECT_FALSE(written);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  spawned.child.close_stdin();
  EXPECT_FALSE(spawned.child.write("more"));
}

TEST(ProcessSpawn, DrainsBothStreamsIndependently) {
  // A reader that finished one stream before starting the other would leave
  // this child blocked on a full standard-error pipe with standard output
  // never ending.
  auto spawned =
      spawn_ok(sh("head -c 2000000 /dev/zero | tr '\\0' e >&2; echo out;"
                  "head -c 2000000 /dev/zero | tr '\\0' e >&2; echo done"));
  Collected c = collect(spawned.events, 30s);
  std::size_t err_bytes = 0;
  for (const auto& piece : c.err) err_bytes += piece.size();
  EXPECT_EQ(err_bytes, 4000000u);
  EXPECT_THAT(c.out, ElementsAre("out\n", "done\n"));
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, 0);
}

TEST(ProcessSpawn, AFloodingChildWaitsForItsReader) {
  // Far more than the channel's events can hold, however full each one is.
  constexpr std::size_t kBytes = 64u << 20;
  auto spawned = spawn_ok(sh("yes | head -c " + std::to_string(kBytes)));
  // Unread, the channel fills up and the child blocks on its pipe instead of
  // finishing with its output queued in memory.
  std::this_thread::sleep_for(1s);
  auto stat = proc_stat(spawned.child.pid());
  ASSERT_TRUE(stat) << "the child finished while nobody read its output";
  EXPECT_NE(stat->state, 'Z');

  Collected c = collect(spawned.events, 60s);
  std::size_t bytes = 0;
  for (const auto& line : c.out) bytes += line.size();
  EXPECT_EQ(bytes, kBytes);
  EXPECT_EQ(c.out.size(), kBytes / 2);
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, 0);
}

TEST(ProcessSpawn, TheEndComesWhenTheChildExitsNotWhenItsPipesClose) {
  // The helper inherits both output pipes and keeps them for half a minute.
  auto started = std::chrono::steady_clock::now();
  auto spawned = spawn_ok(sh("sleep 30 & echo booting; echo failing >&2; exit 1"));
  Collected c = collect(spawned.events);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(c.terminated);
  EXPECT_EQ(c.terminated->code, 1);
  EXPECT_TRUE(c.terminated_last);
  EXPECT_THAT(c.out, ElementsAre("booting\n"));
  EXPECT_THAT(c.err, ElementsAre("failing\n"));
  EXPECT_TRUE(spawned.child.wait_for(0s));
}

TEST(ProcessSpawn, WaitsAndKillsThroughTheChildsOwnHandle) {
  auto spawned = spawn_ok(sh("exec sleep 30"));
  EXPECT_FALSE(spawned.child.wait_for(200ms));
  spawned.child.kill();
  auto exit = spawned.child.wait_for(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  // While the handle lives the ended child is held unreaped, so its id is
  // nobody else's and a later kill reaches the same zombie; it is reaped
  // once the handle goes.
  const pid_t pid = spawned.child.pid();
  auto held = proc_stat(pid);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, 'Z');
  spawned.child.kill();
  { Child dropped = std::move(spawned.child); }
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); })) << "child " << pid << " not reaped";
}

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z';
}

// The process ids a child printed, one a line, read until it ended.
std::vector<pid_t> printed_pids(Spawned& spawned) {
  std::vector<pid_t> pids;
  for (const auto& line : collect(spawned.events).out) pids.push_back(std::stoi(line));
  return pids;
}

TEST(ProcessGroup, EndingTheGroupEndsTheHelpersButNotADetachedOne) {
  // The child leaves a helper in its group and one in a session of its own,
  // and ends first, as an engine does at quit.
  auto spawned = spawn_ok(sh("sleep 60 & echo $!; setsid sleep 60 & echo $!; exit 0"));
  auto pids = printed_pids(spawned);
  ASSERT_EQ(pids.size(), 2u);
  const pid_t helper = pids[0], detached = pids[1];
  EXPECT_EQ(::getpgid(helper), spawned.child.pid()) << "the child leads no group of its own";
  ASSERT_TRUE(running(helper));
  // The shell printed the id before the program made its session.
  ASSERT_TRUE(eventually([&] { return ::getsid(detached) == detached; }));

  auto started = std::chrono::steady_clock::now();
  spawned.child.end_group(10s);
  // A helper that ends on SIGTERM costs no waiting for the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(eventually([&] { return !running(helper); }, 2s)) << "the helper still runs";
  EXPECT_TRUE(running(detached)) << "a program in a session of its own was ended";
  ::kill(detached, SIGKILL);
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ProcessChild, DroppingTheHandleOfAnEndedChildJoinsItsThreadsAtOnce) {
  // A helper in a session of its own keeps both output pipes for half a
  // minute, long after the child has ended.
  auto spawned = spawn_ok(sh("setsid sleep 30 & echo $!; exit 0"));
  auto pids = printed_pids(spawned);
  ASSERT_EQ(pids.size(), 1u);
  const std::size_t threads = thread_count();
  auto started = std::chrono::steady_clock::now();
  { Child dropped = std::move(spawned.child); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the drop waited for the helper";
  // Both readers and the waiter are gone with the handle (the count is read
  // from the kernel, which may still list a thread that has just been joined).
  EXPECT_TRUE(eventually([&] { return thread_count() == threads - 3; }, 2s))
      << thread_count() << " threads, " << threads << " before";
  ::kill(pids[0], SIGKILL);
}

TEST(ProcessGroup, AHelperThatIgnoresSigtermIsKilledAfterTheGrace) {
  auto spawned = spawn_ok(sh("trap '' TERM; sleep 60 & echo $!; exit 0"));
  auto pids = printed_pids(spawned);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(running(pids[0]));
  auto started = std::chrono::steady_clock::now();
  spawned.child.end_group(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(eventually([&] { return !running(pids[0]); }, 2s)) << "the helper still runs";
}

TEST(ProcessSpawn, LeavesNoZombie) {
  for (int i = 0; i < 5; ++i) {
    auto spawned = spawn_ok(sh("echo " + std::to_string(i)));
    ASSERT_TRUE(collect(spawned.events).terminated);
  }
  // A receiver that gives up at once and drops the handle: the child still
  // runs to its end, its output drained and dropped rather than cut off, and
  // is reaped.
  TempDir dir;
  auto finished = dir.path() / "finished";
  auto abandoned =
      spawn_ok(sh("head -c 5000000 /dev/zero; yes | head -n 100000; echo last && touch '" +
                  finished.string() + "'"));
  abandoned.events->close();
  pid_t pid = abandoned.child.pid();
  { Child dropped = std::move(abandoned.child); }
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); })) << "child " << pid << " not reaped";
  EXPECT_TRUE(fs::exists(finished)) << "the child's output was cut off";
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST(ProcessRun, ReportsTheExitStatus) {
  EXPECT_EQ(run_and_wait(sh("exit 7"), true), 7);
  EXPECT_EQ(run_and_wait(sh("kill -KILL $$"), true), 128 + SIGKILL);
  EXPECT_EQ(run_and_wait(Command{"kill", {"-0", std::to_string(::getpid())}, {}, {}}, true), 0);
  EXPECT_NE(run_and_wait(Command{"kill", {"-0", "999999999"}, {}, {}}, true), 0);
  EXPECT_FALSE(run_and_wait(Command{"/nonexistent/kill", {}, {}, {}}, true));
}

TEST(ProcessRun, DetachedProgramRunsAndIsReaped) {
  TempDir dir;
  auto marker = dir.path() / "ran";
  start_detached(sh("cat; echo ran > '" + marker.string() + "'"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }))
      << "the program's standard input is not at its end";
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST(ProcessSidecar, FindsProgramsBesideTheExecutable) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  auto self = sidecar(exe.filename().string());
  ASSERT_TRUE(self) << self.error().text;
  EXPECT_EQ(self->program, exe.string());
  EXPECT_TRUE(self->args.empty());

  auto missing = sidecar("tavo-no-such-sidecar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "The program tavo-no-such-sidecar was not found beside the application.");

  auto plain = exe.parent_path() / ("tavo-sidecar-test-" + std::to_string(::getpid()));
  std::ofstream(plain) << "not a program\n";
  auto not_executable = sidecar(plain.filename().string());
  std::filesystem::remove(plain);
  ASSERT_FALSE(not_executable);
  EXPECT_THAT(not_executable.error().text, HasSubstr("cannot be executed"));
}

}  // namespace
}  // namespace tavo::fw::process
