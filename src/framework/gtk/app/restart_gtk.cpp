// The restart into the installed application: asked for on any thread, it
// ends the application the way a quit does and, once the loop has ended,
// puts the installed program in this process's place.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/process/process.hpp"
#include "framework/core/update/updater.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

// The program that a restart runs: the one in the folder found at start-up.
// After an update has been swapped in, this process's own executable lives
// in the old folder, which is gone.
Result<std::string> restart_program(const AppCore& core) {
  auto folder = installed_folder();
  if (!folder) return std::unexpected(folder.error());
  return (*folder / core.context.program).string();
}

// What the kernel would refuse at once: a program that is not there, not a
// file, or not executable for this process's user. Checked before anything
// ends, so that such a restart leaves the application running.
Result<void> check_runnable(const std::string& program) {
  struct stat st {};
  int err = 0;
  if (stat(program.c_str(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EACCES;
  else if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0)
    err = errno;
  if (err == 0) return {};
  return fail("The installed program cannot be started (" + program + ": " + std::strerror(err) +
              ").");
}

// The children this process still has, by their parent's id in /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name, in parentheses, may hold anything; the fields after
    // its last parenthesis are the state and then the parent's id.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent == self) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Reaps those of `pids` that have ended; gives the ones still running.
std::vector<pid_t> reap_ended(const std::vector<pid_t>& pids) {
  std::vector<pid_t> running;
  for (pid_t pid : pids) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == 0) running.push_back(pid);
    // Anything else: reaped now, or by someone else already.
  }
  return running;
}

std::vector<pid_t> reap_within(std::vector<pid_t> pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  pids = reap_ended(pids);
  while (!pids.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids = reap_ended(pids);
  }
  return pids;
}

// The web engine's processes (its web processes, their sandbox launchers and
// its network process) and whatever else this process started are its
// children: the new program would inherit them and, having started none of
// them, never collect them once they end. So they are ended and collected
// here: asked first, then told.
void end_children() {
  std::vector<pid_t> left = reap_within(children(), std::chrono::milliseconds(200));
  for (pid_t pid : left) kill(pid, SIGTERM);
  left = reap_within(left, std::chrono::milliseconds(1500));
  for (pid_t pid : left) kill(pid, SIGKILL);
  (void)reap_within(left, std::chrono::milliseconds(1000));
}

}  // namespace

Result<void> App::restart() const {
  auto program = restart_program(*core_);
  if (!program) return std::unexpected(program.error());
  TAVO_CHECK(check_runnable(*program));
  post([weak = weak(), program = std::move(*program)]() mutable {
    auto app = weak.lock();
    if (!app) return;
    AppCore* core = &app->core();
    if (core->restart_into) return;  // already on its way
    core->restart_into = std::move(program);
    // The same way out as a quit: the windows' state is saved, the final
    // exit event comes, and the loop ends; `run` then starts the program.
    close_main_window(*core);
  });
  return {};
}

int exec_restart(AppCore& core) {
  const std::string program = std::move(*core.restart_into);
  end_children();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // Descriptors the application opened are close-on-exec, so the new program
  // starts clean. It makes its own choice of renderers, so the ones this
  // process chose for itself are not passed on.
  std::vector<std::string> env = process::inherited_environment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  execve(program.c_str(), argv, envp.data());
  // Past its loop, with its windows and engine gone, the application has
  // nothing left to go back to; the desktop can start it again.
  const int err = errno;
  std::fprintf(stderr, "%s could not restart: %s cannot be run (%s). Start it again.\n",
               core.context.product_name.c_str(), program.c_str(), std::strerror(err));
  std::fflush(stderr);
  return 1;
}

}  // namespace tavo::fw
