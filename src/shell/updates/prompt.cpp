#include "shell/updates/prompt.hpp"

#include <thread>

#include "shell/updates/commands.hpp"
#include "shell/updates/record.hpp"

namespace tavo::updates {

fw::MessageDialog restart_prompt(const std::string& version) {
  return {
      .title = "Update ready",
      .message = "TAVO Office " + version +
                 " is installed. Restart now to use it? Agents at work keep running.",
      .confirm = "Restart now",
      .decline = "Later",
  };
}

void ask_to_restart(fw::App app, std::string version) {
  // A timer of the loop: no thread waits out the delay.
  app.post_after(kPromptDelay, [weak = app.weak(), version = std::move(version)] {
    auto live = weak.lock();
    if (!live || live->state<Updates>().office_watching()) return;
    // A dialog that cannot be shown leaves the restart to the page.
    (void)fw::show_message_dialog(*live, restart_prompt(version), [weak](bool restart) {
      if (auto answered = weak.lock(); answered && restart) restart_now(*answered);
    });
  });
}

}  // namespace tavo::updates
