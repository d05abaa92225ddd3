#include "shell/commands.hpp"

#include <map>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "shell/browser/commands.hpp"
#include "shell/updates/commands.hpp"

namespace tavo {

namespace {

using Handler = void (*)(fw::App, fw::Invoke&);

struct Entry {
  Handler run;
  // Task commands go to the runtime at once and answer when they finish.
  bool task;
};

void update_state(fw::App app, fw::Invoke& call) {
  call.respond.resolve(updates::update_state(app.state<Updates>(), config::record().version));
}

void update_check(fw::App app, fw::Invoke& call) {
  call.respond.resolve(updates::update_check(app.state<Updates>()));
}

void update_restart(fw::App app, fw::Invoke& call) {
  // Answered first: a restart ends this process before a later answer could
  // be delivered.
  call.respond.resolve(nullptr);
  updates::update_restart(app, app.state<Updates>());
}

const std::map<std::string_view, Entry>& table() {
  static const std::map<std::string_view, Entry> commands = {
      {"browser_show", {browser::command::show, false}},
      {"browser_hide", {browser::command::hide, false}},
      {"browser_bounds", {browser::command::bounds, false}},
      {"browser_tabs", {browser::command::tabs, false}},
      {"browser_close_tab", {browser::command::close_tab, false}},
      {"browser_go", {browser::command::go, false}},
      {"browser_cookies", {browser::command::cookies, false}},
      {"browser_forget", {browser::command::forget, false}},
      {"browser_snapshot", {browser::command::snapshot, false}},
      {"update_state", {update_state, false}},
      {"update_check", {update_check, false}},
      {"update_restart", {update_restart, false}},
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
  if (!it->second.task) {
    it->second.run(app, call);
    return true;
  }
  // A task that starts after the application has ended answers nothing: the
  // page that asked has gone with it.
  app.runtime().spawn([weak = app.weak(), run = it->second.run, call = std::move(call)]() mutable {
    if (auto live = weak.lock()) run(*live, call);
  });
  return true;
}

}  // namespace tavo
