#pragma once
// The updater plug-in as the application holds it: the settings registered
// with `Builder::updater`, and updaters built from them.

#include <string>
#include <vector>

#include "framework/core/update/updater.hpp"
#include "framework/gtk/app/app.hpp"

namespace tavo::fw {

// An updater for `endpoints` with the registered settings. Fails when the
// plug-in was not registered or the updater cannot be made.
Result<Updater> make_updater(App app, std::vector<std::string> endpoints);

}  // namespace tavo::fw
