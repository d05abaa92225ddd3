// Start-up: the assembly of the application, the set-up hook, the
// window-event hook, the second-launch callback and the exit handler.

#include "shell/run.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "framework/app.hpp"
#include "shell/engine.hpp"
#include "shell/engine_output.hpp"
#include "shell/records.hpp"
#include "shell/startup.hpp"

namespace tavo {

namespace {

void on_window_event(fw::App, std::string_view, fw::WindowEvent) {
  // Window buttons and reopened desks hook in here as they arrive.
}

void on_second_launch(fw::App app, std::vector<std::string>, std::string) {
  if (!app.has_window("main")) return;
  (void)app.unminimize("main");
  (void)app.set_focus("main");
}

fw::Result<void> setup(fw::App app) {
  auto office = app.state<OfficeUrl>();
  if (auto made = app.create_window(main_window_options(office)); !made) return made;

  if (auto started = start_engine(app); !started) {
    // The window is drawn only after this hook returns; the error page goes
    // in a moment later, over the splash. A thread that cannot be started
    // here would leave the user with a splash forever, so that is fatal.
    std::string detail = started.error().text;
    std::thread([app, detail] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      show_error(app, kCouldNotStart, detail);
    }).detach();
  }
  return {};
}

void on_run_event(fw::App app, fw::RunEvent event) {
  if (event != fw::RunEvent::exit) return;
  auto& engine = app.state<Engine>();
  std::lock_guard lock(engine.mutex);
  if (auto child = std::exchange(engine.child, std::nullopt)) stop_engine(std::move(*child));
}

}  // namespace

int run() {
  fw::Builder builder;
  builder.single_instance(on_second_launch)
      .window_state()
      .manage<Engine>()
      .manage<OfficeUrl>()
      .manage<LastNotice>()
      .on_window_event(on_window_event)
      .setup(setup);
  auto app = builder.build(config::context(config::record()));
  if (!app) return report_build_failure(app.error());
  return fw::run(*app, on_run_event);
}

}  // namespace tavo
