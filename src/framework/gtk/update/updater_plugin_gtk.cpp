// Registration of the updater plug-in with the application.

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/update/updater_plugin.hpp"

namespace tavo::fw {

Builder& Builder::updater(UpdaterSettings settings) {
  // The folder is found now, before any install can move the executable.
  if (settings.installed.empty())
    if (auto folder = installed_folder()) settings.installed = *folder;
  core_->updater = std::move(settings);
  return *this;
}

Result<Updater> make_updater(App app, std::vector<std::string> endpoints) {
  const auto& settings = app.core().updater;
  if (!settings) return fail("The updater plug-in is not registered.");
  UpdaterSettings given = *settings;
  // The updater's transfers end when the application quits, not when they
  // run out of time.
  given.stop = app.runtime().stop_token();
  return Updater::create(std::move(given), std::move(endpoints));
}

}  // namespace tavo::fw
