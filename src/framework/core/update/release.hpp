#pragma once
// The release description that the update server publishes, read strictly:
// a member of the wrong type is an error that names it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.hpp"
#include "framework/core/update/semver.hpp"

namespace tavo::fw {

struct Release {
  std::string version;               // the offered version, as the server wrote it
  std::optional<std::string> notes;  // release notes, when given
  std::string url;                   // where this platform's folder archive is
  std::string signature;             // Base64 of the minisign signature file
};

// The keys under "platforms" that fit this machine, most specific last:
// "linux-" and the processor's name, then the same with "-folder", the
// bundle type of an application folder.
std::vector<std::string> platform_keys();

// Parses a release description. Nothing (no error) when the offered version is
// not newer than `current`: an update never goes back or sideways.
Result<std::optional<Release>> parse_release(std::string_view body, const SemVer& current,
                                             const std::vector<std::string>& keys);

}  // namespace tavo::fw
