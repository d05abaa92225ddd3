#include "shell/engine.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "shell/engine_output.hpp"
#include "shell/location/feed.hpp"
#include "shell/login_path.hpp"
#include "shell/menu.hpp"
#include "shell/notices.hpp"
#include "shell/office_faults.hpp"
#include "shell/records.hpp"
#include "url/url.hpp"

namespace tavo {

namespace {

using namespace std::chrono_literals;

// Hands the office URL to the main window. Runs on a reader thread of the
// engine's output; the window check and the navigation happen on the main thread.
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

// The watcher: the process plug-in calls it on its own reader and waiter
// threads, one event at a time, so the watcher's state needs no lock and no
// worker of the runtime is held while the engine runs.
std::function<void(fw::process::Event)> watcher_sink(fw::App app) {
  auto watcher = std::make_shared<OutputWatcher>(OutputWatcher::Hooks{
      .notify = [app](std::string_view request) { notify(app, request); },
      .accept = [app](std::string_view text) { return hand_off(app, text); },
  });
  return [app, watcher](fw::process::Event event) {
    using Kind = fw::process::Event::Kind;
    switch (event.kind) {
      case Kind::stdout_line:
      case Kind::stderr_line:
        watcher->on_lines(event.bytes);
        break;
      case Kind::error:
        break;
      case Kind::terminated: {
        // From now on the port is anybody's: whatever binds it next is not
        // the office, for the bridge, the navigation policy and a reload.
        app.state<OfficeUrl>().end();
        ExitPage page = exit_page(watcher->ready(), event.code, event.signal, watcher->tail(),
                                  crash_log_name(std::getenv("TAVO_HOME"), std::getenv("HOME")));
        // Kept, so that the page comes back whatever later happens to the
        // window's page.
        engine_ended(app, page);
        show_error(app, engine_page(page));
        break;
      }
    }
  };
}

}  // namespace

std::optional<std::string> crash_log_name(const char* tavo_home, const char* home) {
  auto folder = menu::product_folder(tavo_home, home);
  if (!folder) return std::nullopt;
  std::filesystem::path log = *folder / "office-crash.log";
  std::error_code error;
  if (!std::filesystem::is_regular_file(log, error)) return std::nullopt;
  // Under the home folder the log has the short name that a person types.
  if (!tavo_home) return "~/.tavo/office-crash.log";
  return decode_utf8(log.native());
}

LoginPath capture_login_path(fw::App app) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  LoginPath path = promise->get_future().share();
  auto ask = [promise, data_dir = app.data_dir()]() noexcept {
    try {
      promise->set_value(login_path(data_dir));
    } catch (...) {
      // Out of memory: the engine inherits the application's own PATH.
      try {
        promise->set_value(std::nullopt);
      } catch (...) {
      }
    }
  };
  try {
    std::thread(ask).detach();
  } catch (...) {
    // Without a thread the question is asked here, as the last resort.
    ask();
  }
  return path;
}

fw::Result<void> start_engine(fw::App app, LoginPath path) {
  TAVO_TRY(script, app.resource_dir());
  std::filesystem::path cli = *script / "engine" / "dist" / "cli.js";
  auto home = app.home_dir();
  if (!home) return fw::fail("unknown path");

  // The runtime is the record's external binary, beside the executable.
  TAVO_TRY(command, fw::process::sidecar(config::sidecar_name(config::record())));
  command->args = {decode_utf8(cli.native()), "dashboard", "--port", "0"};
  command->cwd = *home;
  command->env.emplace_back("TAVO_EXIT_WITH_STDIN", "1");
  command->env.emplace_back("TAVO_DESKTOP", "1");

  // The engine needs the login shell's PATH, which may take seconds to come;
  // the main thread goes back to drawing the splash while a thread of the
  // launch's own waits for it and spawns the engine.
  auto launch = [app, path = std::move(path), command = std::move(*command)]() mutable {
    if (auto login = path.get()) command.env.emplace_back("PATH", *login);
    auto child = fw::process::spawn(std::move(command), watcher_sink(app));
    if (!child) {
      show_launch_failure(app, child.error().text);
      return;
    }
    auto& engine = app.state<Engine>();
    std::lock_guard lock(engine.mutex);
    engine.child = std::move(*child);
  };
  try {
    std::thread([launch = std::move(launch)]() mutable noexcept {
      try {
        launch();
      } catch (...) {
        // Out of memory while launching: the splash stays, as for an engine
        // that never announces its office.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fw::fail(e.what());
  }
  return {};
}

void show_launch_failure(fw::App app, std::string detail) {
  // The splash stays a moment before the error replaces it, so that a launch
  // that fails at once does not look like a window that opened on an error.
  // The moment counts from the failure: a launch that waited seconds for the
  // login shell still leaves the splash up this long after it failed.
  app.post_after(kLaunchFailureDelay, [app, detail = std::move(detail)] {
    show_error(app, engine_page(ExitPage{std::string(kCouldNotStart), detail, {}}));
  });
}

void show_error(fw::App app, const ShellPage& page) {
  {
    auto& shown = app.state<ErrorPage>();
    std::lock_guard lock(shown.mutex);
    shown.page = page;
  }
  show_shell_page(app, page);
}

bool show_error_again(fw::App app) {
  std::optional<ShellPage> page;
  {
    auto& shown = app.state<ErrorPage>();
    std::lock_guard lock(shown.mutex);
    page = shown.page;
  }
  if (!page) return false;
  show_shell_page(app, *page);
  return true;
}

void stop_engine(fw::process::Child child) {
  // Closing the engine's standard input is the request to leave; the wait
  // and the kill go through the child's own handle, so they can never reach
  // another process that took the engine's id after it was reaped.
  child.close_stdin();
  if (!child.wait_for(3s)) child.kill();
  // The engine is not reaped while its handle lives, so its group's id is
  // still its own here, and the group's signals also reach an engine that
  // the kill above has not ended yet.
  child.end_group(kHelperGrace);
}

}  // namespace tavo
