// The builder that assembles the application on GTK 4.

#include <memory>
#include <string>
#include <utility>

#include "framework/core/paths.hpp"
#include "framework/core/update/semver.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : core_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

StateRegistry& Builder::registry_for_build() { return core_->registry; }

// Decides how `run` registers the application: with the flag set it uses the default flags,
// otherwise `G_APPLICATION_NON_UNIQUE`. The callback runs from `on_activate` for each activation
// after the first, and what it throws is swallowed there.
Builder& Builder::single_instance(SecondLaunchCallback callback) {
  core_->single_instance = true;
  core_->second_launch = std::move(callback);
  return *this;
}

Builder& Builder::window_state() {
  core_->window_state = true;
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  core_->window_hook = std::move(hook);
  return *this;
}

// Replaces the whole list rather than adding to it; the URL patterns are not parsed until `build`.
Builder& Builder::capabilities(std::vector<Capability> caps) {
  core_->capabilities = std::move(caps);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::trusted_remote_origin(std::function<std::string(App)> current) {
  core_->trusted_remote = std::move(current);
  return *this;
}

// The hook runs once, on first activation, after the schemes are registered; an error it returns
// ends the process with status 1.
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

// Every check comes before the first write to the core, so a failed build leaves the builder's
// settings in place.
Result<App> Builder::build(Context context) {
  if (!core_) return fail("The application was already built.");
  if (!SemVer::parse(context.version))
    return fail("the version \"" + context.version + "\" is not a semantic version");
  for (const auto& cap : core_->capabilities)
    for (const auto& pattern : cap.remote_urls)
      if (!UrlPattern::parse(pattern))
        return fail("the capability " + cap.identifier +
                    " has a URL pattern that cannot be used: " + pattern);
  if (!g_application_id_is_valid(context.identifier.c_str()))
    return fail("the identifier \"" + context.identifier + "\" is not a valid application id");
  TAVO_CHECK(check_built_in_assets(context));
  TAVO_CHECK(check_window_icon(context));
  // `context` is moved from here on, so later steps read `core_->context`.
  core_->context = std::move(context);
  core_->main_thread = std::this_thread::get_id();
  // The folder is found while this executable is still where it started, so
  // a restart after an update finds the new one.
  (void)installed_folder();
  core_->data_dir = paths::app_data_dir(core_->context.identifier);
  choose_renderers();
  keep_frame_buffers();
  // Releasing empties `core_`, which is what makes a second `build` fail.
  std::shared_ptr<AppCore> shared(core_.release());
  // `self` is weak, so the core does not keep itself alive; `run` locks it when a stuck task must
  // keep the core.
  shared->self = shared;
  return App(shared);
}

}  // namespace tavo::fw
