#include "shell/updates/commands.hpp"

#include "shell/updates/watcher.hpp"

namespace tavo::updates {

nlohmann::json update_state(Updates& updates, std::string_view current_version) {
  updates.office_polled_now();
  // "packaged" tells the page why a copy that does not update itself does
  // not: its updates come from the system's package manager.
  return {{"current", current_version},
          {"enabled", updates.enabled},
          {"packaged", updates.packaged},
          {"phase", updates.phase_copy()}};
}

bool update_check(Updates& updates) {
  if (!updates.enabled) return false;
  // A watcher that has ended no longer receives; the page still hears yes.
  (void)updates.request_check();
  return true;
}

void restart_now(fw::App app) {
  // A program that cannot be run is found before anything ends: this
  // version keeps running and the page hears why, as of a failed update.
  if (auto restarted = app.restart(); !restarted)
    app.state<Updates>().set(
        {{"state", "failed"}, {"message", restarted.error().text}, {"at", now_ms()}});
}

void update_restart(fw::App app, Updates& updates) {
  auto phase = updates.phase_copy();
  auto state = phase.find("state");
  if (state == phase.end() || !state->is_string() || *state != "ready") return;
  // The answer to the page is on its way when this runs; closing the window
  // at once would take the page before the answer reached it. A moment
  // later, on a timer of the loop, it has.
  app.post_after(kRestartGrace, [weak = app.weak()] {
    if (auto live = weak.lock()) restart_now(*live);
  });
}

}  // namespace tavo::updates
