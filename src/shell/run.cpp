// Start-up: the assembly of the application, the set-up hook, the
// window-event hook, the second-launch callback and the exit handler.

#include "shell/run.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/core/update/updater.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/browser/registry.hpp"
#include "shell/buttons.hpp"
#include "shell/commands.hpp"
#include "shell/engine.hpp"
#include "shell/engine_output.hpp"
#include "shell/location/feed.hpp"
#include "shell/menu.hpp"
#include "shell/notices.hpp"
#include "shell/office_faults.hpp"
#include "shell/records.hpp"
#include "shell/startup.hpp"
#include "shell/updates/record.hpp"
#include "shell/updates/watcher.hpp"
#include "shell/zoom.hpp"
#include "url/url.hpp"

namespace tavo {

namespace {

void on_window_event(fw::App app, std::string_view label, fw::WindowEvent event) {
  switch (event) {
    case fw::WindowEvent::focus_gained:
      // Coming back soon after a notification opens its desk.
      open_noticed_desk(app);
      buttons::place(app, std::string(label));
      break;
    case fw::WindowEvent::resized:
    case fw::WindowEvent::focus_lost:
    case fw::WindowEvent::scale_factor_changed:
    case fw::WindowEvent::theme_changed:
      buttons::place(app, std::string(label));
      break;
    case fw::WindowEvent::moved:
    case fw::WindowEvent::close_requested:
    case fw::WindowEvent::destroyed:
      break;
  }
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

fw::Result<void> setup(fw::App app, const std::shared_ptr<UpdateWiring>& updates,
                       const LoginPath& login_path) {
  auto office = app.state<OfficeUrl>();
  fw::WindowOptions options = main_window_options(office);
  watch_office_faults(app, options);
  if (auto made = app.create_window(options); !made) return made;
  buttons::place(app, "main");
  zoom::restore_office(app);

  if (auto installed = app.set_menu(menu::build(app)); !installed) return installed;
  app.on_menu_event(menu::on_event);

  location::start(app);

  if (updates->endpoint && updates->checks) {
    updates::watch(app, *updates->endpoint, std::move(*updates->checks));
  }
  // Without an endpoint the watcher never runs; requests have no receiver.
  // With one, the watcher now holds the receiving end.
  updates->checks.reset();

  if (auto started = start_engine(app, login_path); !started) {
    // The window is drawn only after this hook returns; the error page goes
    // in a moment later, over the splash.
    show_launch_failure(app, started.error().text);
  }
  return {};
}

void on_run_event(fw::App app, fw::RunEvent event) {
  if (event != fw::RunEvent::exit) return;
  // The update watcher's wait must not hold the runtime's end for its
  // patience.
  app.state<Updates>().stop_watching();
  location::stop();
  auto& engine = app.state<Engine>();
  std::lock_guard lock(engine.mutex);
  engine.stopped = true;
  if (auto child = std::exchange(engine.child, std::nullopt)) stop_engine(std::move(*child));
}

}  // namespace

int run() {
  auto wiring = std::make_shared<UpdateWiring>();
  wiring->endpoint = url::Url::parse(update_endpoint());
  // A copy that cannot update itself has its updates off from the start: no
  // updater, no watcher, and nothing that could report a failed check.
  auto installed = fw::installed_folder();
  UpdateSource source =
      update_source(wiring->endpoint.has_value(), config::record().update_public_key,
                    installed ? std::optional(*installed) : std::nullopt);
  if (source != UpdateSource::itself) wiring->endpoint.reset();
  auto [updates, checks] =
      Updates::make(source == UpdateSource::itself, source == UpdateSource::package_manager);
  wiring->checks.emplace(std::move(checks));

  // Filled in once the application exists, before the event loop starts.
  auto login = std::make_shared<LoginPath>();

  fw::Builder builder;
  if (wiring->endpoint) builder.updater(config::updater_settings(config::record()));
  builder.single_instance(on_second_launch)
      .dialogs()
      .notifications()
      .window_state()
      .manage<Engine>()
      .manage<OfficeUrl>()
      .manage<ErrorPage>()
      .manage<OfficeFaults>()
      .manage<Updates>(std::move(updates))
      .manage<browser::Browsers>()
      .invoke_handler(dispatch)
      .manage<LastNotice>()
      .manage<NoticeLines>()
      .on_window_event(on_window_event)
      .capabilities(config::capabilities(tavo::command_names()))
      // The office rule's pattern takes in every port of the loopback
      // address; only the origin the running engine announced is the office.
      .trusted_remote_origin([](fw::App app) { return app.state<OfficeUrl>().origin(); })
      .setup([wiring, login](fw::App app) { return setup(app, wiring, *login); });
  auto app = builder.build(config::context(config::record()));
  if (!app) return report_build_failure(app.error());
  // The login shell may take seconds; it runs from here, beside GTK's start.
  *login = capture_login_path(*app);
  return fw::run(std::move(*app), on_run_event);
}

}  // namespace tavo
