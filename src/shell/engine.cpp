#include "shell/engine.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "shell/engine_output.hpp"
#include "shell/location/feed.hpp"
#include "shell/login_path.hpp"
#include "shell/notices.hpp"
#include "shell/records.hpp"
#include "url/url.hpp"

namespace tavo {

namespace {

using namespace std::chrono_literals;

// Hands the office URL to the main window. Runs on the watcher's worker; the
// window check and the navigation happen on the main thread.
bool hand_off(fw::App app, std::string_view text) {
  auto url = url::Url::parse(text);
  if (!url) return false;
  auto has_main = app.post_wait([app] { return app.has_window("main"); });
  if (!has_main || !*has_main) return false;
  // Stored before the navigation, so the navigation policy already knows the
  // office origin when the office page starts loading.
  app.state<OfficeUrl>().store(*url);
  app.navigate("main", std::string(url->href()));
  welcome_notice(app);
  app.post_after(1500ms, [app] { location::on_office_ready(app); });
  return true;
}

void watch(fw::App app, fw::ChannelPtr<fw::process::Event> events) {
  OutputWatcher watcher(OutputWatcher::Hooks{
      .notify = [app](std::string_view request) { notify(app, request); },
      .accept = [app](std::string_view text) { return hand_off(app, text); },
  });
  while (auto event = events->recv()) {
    using Kind = fw::process::Event::Kind;
    switch (event->kind) {
      case Kind::stdout_line:
      case Kind::stderr_line:
        watcher.on_output(event->bytes);
        break;
      case Kind::error:
        break;
      case Kind::terminated: {
        ExitPage page = exit_page(watcher.ready(), event->code, watcher.tail());
        show_error(app, page.title, page.detail);
        return;
      }
    }
  }
  // The stream ended without a termination: nothing to report.
}

}  // namespace

fw::Result<void> start_engine(fw::App app) {
  auto script = app.resource_dir();
  if (!script) return std::unexpected(script.error());
  std::filesystem::path cli = *script / "engine" / "dist" / "cli.js";
  auto home = app.home_dir();
  if (!home) return fw::fail("unknown path");

  auto command = fw::process::sidecar("tavo-node");
  if (!command) return std::unexpected(command.error());
  command->args = {decode_utf8(cli.native()), "dashboard", "--port", "0"};
  command->cwd = *home;
  command->env.emplace_back("TAVO_EXIT_WITH_STDIN", "1");
  command->env.emplace_back("TAVO_DESKTOP", "1");
  if (auto path = login_path(app.data_dir())) command->env.emplace_back("PATH", *path);

  auto spawned = fw::process::spawn(std::move(*command));
  if (!spawned) return std::unexpected(spawned.error());
  {
    auto& engine = app.state<Engine>();
    std::lock_guard lock(engine.mutex);
    engine.child = std::move(spawned->child);
  }
  app.runtime().spawn([app, events = spawned->events] { watch(app, events); });
  return {};
}

void show_error(fw::App app, std::string_view title, std::string_view detail) {
  app.eval("main", error_page_script(title, detail));
}

void stop_engine(fw::process::Child child) {
  const std::string pid = std::to_string(child.pid());
  {
    // Dropping the handle closes the engine's standard input: the request to
    // leave.
    fw::process::Child dropped = std::move(child);
  }
  auto gone = [&pid] {
    fw::process::Command probe{.program = "kill", .args = {"-0", pid}};
    auto status = fw::process::run_and_wait(probe, /*discard_stderr=*/true);
    return !status || *status != 0;
  };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    if (gone()) return;
    std::this_thread::sleep_for(100ms);
  }
  fw::process::Command kill{.program = "kill", .args = {"-KILL", pid}};
  (void)fw::process::run_and_wait(kill, /*discard_stderr=*/true);
}

}  // namespace tavo
