#include "shell/commands.hpp"

#include <map>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "shell/browser/commands.hpp"
#include "shell/updates/commands.hpp"

namespace tavo {

namespace {

// Every command runs on the main thread, where the bridge hands it over, and
// answers there or later from work of its own.
using Handler = void (*)(fw::App, fw::Invoke&);

void update_state(fw::App app, fw::Invoke& call) {
  call.respond.resolve(updates::update_state(app.state<Updates>(), config::record().version));
}

void update_check(fw::App app, fw::Invoke& call) {
  call.respond.resolve(updates::update_check(app.state<Updates>()));
}

void update_restart(fw::App app, fw::Invoke& call) {
  // Answered first: a restart closes the page's window before a later answer
  // could be delivered.
  call.respond.resolve(nullptr);
  updates::update_restart(app, app.state<Updates>());
}

const std::map<std::string_view, Handler>& table() {
  static const std::map<std::string_view, Handler> commands = {
      {"browser_show", browser::command::show},
      {"browser_hide", browser::command::hide},
      {"browser_bounds", browser::command::bounds},
      {"browser_tabs", browser::command::tabs},
      {"browser_close_tab", browser::command::close_tab},
      {"browser_go", browser::command::go},
      {"browser_cookies", browser::command::cookies},
      {"browser_forget", browser::command::forget},
      {"browser_snapshot", browser::command::snapshot},
      {"update_state", update_state},
      {"update_check", update_check},
      {"update_restart", update_restart},
  };
  return commands;
}

}  // namespace

std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const auto& [name, entry] : table()) all.push_back(name);
    return all;
  }();
  return names;
}

bool dispatch(fw::App app, fw::Invoke& call) {
  auto it = table().find(call.command);
  if (it == table().end()) return false;
  it->second(app, call);
  return true;
}

}  // namespace tavo
