/*
 * Turns the shell's command names into the second of two capability sets; the first is the same on
 * every call.
 */
#include "config/permissions.hpp"

#include <string>

namespace tavo::config {

std::vector<fw::Capability> capabilities(std::span<const std::string_view> shell_commands) {
  fw::Capability local{
      .identifier = "local-defaults",
      .webviews = {"main"},
      .local = true,
      .remote_urls = {},
      .permissions = {"core:default"},
  };
  fw::Capability office{
      .identifier = "office-access",
      .webviews = {"main"},
      .local = true,
      .remote_urls = {"http://127.0.0.1:*/*"},
      .permissions = {},
  };
  // Whatever name the caller passes is granted here, so extending that list also opens the command
  // to the loopback pages.
  for (auto command : shell_commands) office.permissions.push_back(fw::allow_permission(command));
  for (const char* p : {"core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
                        "core:window:allow-set-badge-count"})
    office.permissions.emplace_back(p);
  return {local, office};
}

}  // namespace tavo::config
