#include "shell/updates/commands.hpp"

#include <thread>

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

void update_restart(fw::App app, Updates& updates) {
  auto phase = updates.phase_copy();
  auto state = phase.find("state");
  if (state == phase.end() || !state->is_string() || *state != "ready") return;
  // The answer to the page is on its way when this runs; a restart at once
  // would end the process before it left. A moment later, on the blocking
  // pool, it has.
  (void)app.runtime().blocking([app] {
    std::this_thread::sleep_for(kRestartGrace);
    app.restart();
  });
}

}  // namespace tavo::updates
