// Start-up: the assembly of the application, the set-up hook, the
// window-event hook, the second-launch callback and the exit handler.

#include "shell/run.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/app.hpp"
#include "shell/commands.hpp"
#include "shell/engine.hpp"
#include "shell/engine_output.hpp"
#include "shell/records.hpp"
#include "shell/startup.hpp"
#include "shell/updates/record.hpp"
#include "url/url.hpp"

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

// What the set-up hook owns: the parsed update endpoint, if it parsed, and
// the receiving end of the check-request channel.
struct UpdateWiring {
  std::optional<url::Url> endpoint;
  std::optional<CheckReceiver> checks;
};

fw::Result<void> setup(fw::App app, const std::shared_ptr<UpdateWiring>& updates) {
  auto office = app.state<OfficeUrl>();
  if (auto made = app.create_window(main_window_options(office)); !made) return made;

  if (!updates->endpoint) {
    // Without an endpoint the watcher never runs; requests have no receiver.
    updates->checks.reset();
  }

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
  auto wiring = std::make_shared<UpdateWiring>();
  wiring->endpoint = url::Url::parse(update_endpoint());
  auto [updates, checks] = Updates::make(wiring->endpoint.has_value());
  wiring->checks.emplace(std::move(checks));

  fw::Builder builder;
  builder.single_instance(on_second_launch)
      .window_state()
      .manage<Engine>()
      .manage<OfficeUrl>()
      .manage<Updates>(std::move(updates))
      .invoke_handler(dispatch)
      .manage<LastNotice>()
      .on_window_event(on_window_event)
      .capabilities(config::capabilities())
      .setup([wiring](fw::App app) { return setup(app, wiring); });
  auto app = builder.build(config::context(config::record()));
  if (!app) return report_build_failure(app.error());
  return fw::run(*app, on_run_event);
}

}  // namespace tavo
