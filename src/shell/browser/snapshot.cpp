#include "shell/browser/snapshot.hpp"

#include <exception>

#include "shell/browser/commands.hpp"
#include "shell/browser/registry.hpp"

namespace tavo::browser {

fw::Result<std::string> browser_snapshot(fw::App app, std::string_view project) {
  auto label = active_label(app, project);
  if (!label) return fw::fail(kNotOpen);

  // One channel per request. Its sending end belongs to the main-thread job
  // and the picture's completion; once the wait below is over the channel is
  // closed, so a late picture finds nobody and is dropped.
  auto channel = fw::make_channel<fw::Result<std::string>>();
  app.post([app, label = *label, channel] {
    if (!app.has_child_view(label)) {
      channel->send(fw::fail(kNotOpen));
      return;
    }
    app.child_view_snapshot(label, [channel](fw::Result<std::string> picture) {
      channel->send(std::move(picture));
      channel->close();
    });
  });
  std::optional<fw::Result<std::string>> got;
  try {
    got = app.runtime().recv_for(channel, kPictureWait);
  } catch (const std::exception& e) {
    channel->close();
    return fw::fail(e.what());
  }
  channel->close();
  if (!got) return fw::fail(kTooLong);
  return std::move(*got);
}

}  // namespace tavo::browser
