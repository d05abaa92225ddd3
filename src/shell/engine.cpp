#include "shell/engine.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Hands the office URL to the main window. Called on a reader thread of the
// engine's output, which it never holds up: the whole hand-off is one closure
// for the main thread. False when the text is no URL.
bool hand_off(fw::App app, std::string_view text) {
  auto url = url::Url::parse(text);
  if (!url) return false;
  app.post([weak = app.weak(), url = std::move(*url)] {
    auto live = weak.lock();
    if (!live || !live->has_window("main")) return;
    // Stored before the navigation, so the navigation policy already knows the
    // office origin when the office page starts loading.
    live->state<OfficeUrl>().store(url);
    live->navigate("main", std::string(url.href()));
    // The notification service's answer is waited for on the pool, never on
    // the main thread.
    (void)live->runtime().blocking([weak] {
      if (auto later = weak.lock()) welcome_notice(*later);
    });
    live->post_after(1500ms, [weak] {
      if (auto later = weak.lock()) location::on_office_ready(*later);
    });
  });
  return true;
}

// The watcher: the process plug-in calls it on the engine's reader and waiter
// threads, one event at a time, so the watcher's state needs no lock and no
// job of the runtime is held while the engine runs. Nothing here waits for the
// main thread, which drops the engine's handle at quit and so joins those
// threads.
std::function<void(fw::process::Event)> watcher_sink(fw::App app) {
  // The notify lines of one event are handed over together, in one step
  // however many the event holds, as views into the event's own bytes.
  auto watcher = std::make_shared<OutputWatcher>(OutputWatcher::Hooks{
      .notify =
          [weak = app.weak()](std::span<const std::string_view> requests) {
            if (auto live = weak.lock()) notify(*live, requests);
          },
      .accept =
          [weak = app.weak()](std::string_view text) {
            auto live = weak.lock();
            return live && hand_off(*live, text);
          },
  });
  return [weak = app.weak(), watcher](fw::process::Event event) {
    using Kind = fw::process::Event::Kind;
    switch (event.kind) {
      case Kind::stdout_line:
      case Kind::stderr_line: {
        watcher->on_lines(event.bytes);
        break;
      }
      case Kind::error:
        break;
      case Kind::terminated: {
        auto live = weak.lock();
        if (!live) break;
        // From now on the port is anybody's: whatever binds it next is not
        // the office, for the bridge, the navigation policy and a reload.
        live->state<OfficeUrl>().end();
        ExitPage page = exit_page(watcher->ready(), event.code, event.signal, watcher->tail(),
                                  crash_log_name(std::getenv("TAVO_HOME"), std::getenv("HOME")));
        // Kept, so that the page comes back whatever later happens to the
        // window's page.
        engine_ended(*live, page);
        show_error(*live, engine_page(page));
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
  auto& runtime = app.runtime();
  return runtime
      .blocking([&runtime, data_dir = app.data_dir()]() -> std::optional<std::string> {
        return login_path(runtime, data_dir);
      })
      .share();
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
  // the main thread goes back to drawing the splash while a job of the
  // runtime's pool waits for it and spawns the engine.
  (void)app.runtime().blocking(
      [weak = app.weak(), path = std::move(path), command = std::move(*command)]() mutable {
        std::optional<std::string> login;
        try {
          login = path.get();
        } catch (...) {
          // The question was never asked (the runtime stopped first): the engine
          // inherits the application's own PATH.
        }
        if (login) command.env.emplace_back("PATH", *login);
        // An application that ended while the login shell answered starts no
        // engine.
        auto live = weak.lock();
        if (!live) return;
        {
          auto& engine = live->state<Engine>();
          std::lock_guard lock(engine.mutex);
          if (engine.stopped) return;
        }
        auto child = fw::process::spawn(std::move(command), watcher_sink(*live));
        if (!child) {
          show_launch_failure(*live, child.error().text);
          return;
        }
        auto& engine = live->state<Engine>();
        std::unique_lock lock(engine.mutex);
        if (!engine.stopped) {
          engine.child = std::move(*child);
          return;
        }
        // The application quit while the engine started: it is stopped here, so
        // that no handle of it is left in the record for whoever drops the
        // application last, which may be the engine's own waiter.
        lock.unlock();
        stop_engine(std::move(*child));
      });
  return {};
}

void show_launch_failure(fw::App app, std::string detail) {
  // The splash stays a moment before the error replaces it, so that a launch
  // that fails at once does not look like a window that opened on an error.
  // The moment counts from the failure: a launch that waited seconds for the
  // login shell still leaves the splash up this long after it failed.
  app.post_after(kLaunchFailureDelay, [weak = app.weak(), detail = std::move(detail)] {
    if (auto live = weak.lock())
      show_error(*live, engine_page(ExitPage{std::string(kCouldNotStart), detail, {}}));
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
