// The shell's own bridge, dispatcher and permission rules, in a window that
// loads the benchmark page. Besides the shell's commands it answers one
// benchmark command with a 1 MiB reply, so that large answers can be timed
// through the same path.

#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "config/permissions.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/commands.hpp"
#include "shell/updates/record.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PAGE_URL\n", argv[0]);
    return 2;
  }
  std::string page = argv[1];
  // The page is trusted as the office's own origin is in the shell.
  std::string origin = page.substr(0, page.find('/', page.find("://") + 3));
  static const std::string blob(1 << 20, 'x');
  auto [updates, checks] = tavo::Updates::make(true);
  auto caps = tavo::config::capabilities(tavo::command_names());
  caps[1].permissions.push_back(tavo::fw::allow_permission("bench_blob"));
  tavo::fw::Builder builder;
  builder.manage<tavo::Updates>(std::move(updates))
      .capabilities(caps)
      .trusted_remote_origin([origin](tavo::fw::App) { return origin; })
      .invoke_handler([](tavo::fw::App app, tavo::fw::Invoke& call) {
        if (call.command == "bench_blob") {
          call.respond.resolve_string(blob);
          return true;
        }
        return tavo::dispatch(app, call);
      })
      .setup([page](tavo::fw::App app) {
        tavo::fw::WindowOptions o;
        o.label = "main";
        o.url = page;
        o.title = "bench";
        o.width = 800;
        o.height = 600;
        o.ipc = true;
        return app.create_window(o);
      });
  auto context = tavo::config::context(tavo::config::record());
  context.identifier = "org.tavooffice.BenchIpc";
  auto app = builder.build(context);
  if (!app) return 1;
  return tavo::fw::run(std::move(*app), [](tavo::fw::App, tavo::fw::RunEvent) {});
}
