/*
 * Builds paths in two chains, each step extending the one before: executable, resources, single
 * resource; and home, user data, application data. Nothing is cached or created. The first chain
 * passes failures up as errors, the second as an empty optional.
 */
#include "framework/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tavo::fw::paths {

namespace fs = std::filesystem;

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The application cannot find its own executable: " + ec.message() + ".");
  return exe.parent_path();
}

Result<fs::path> resource_dir() {
  TAVO_TRY(dir, executable_dir());
  return *dir / "resources";
}

Result<fs::path> resolve_resource(std::string_view relative) {
  fs::path rel(relative);
  // Joining an absolute path with `/` would discard the resource directory.
  if (rel.is_absolute() || rel.empty()) return fail("A resource path must be relative.");
  // Whole components are compared: "a..b/c" passes, "a/../b" is refused although it stays inside.
  for (const auto& part : rel)
    if (part == "..") return fail("A resource path may not leave the resource directory.");
  TAVO_TRY(dir, resource_dir());
  return *dir / rel;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A missing entry also returns 0 but leaves `out` null; `pw_dir` points into `buf`, so the path
  // copies it.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir == '/')
    return fs::path(out->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> app_data_dir(std::string_view identifier) {
  auto base = user_data_dir();
  // An empty identifier would yield the shared data directory itself.
  if (!base || identifier.empty()) return std::nullopt;
  return *base / fs::path(identifier);
}

}  // namespace tavo::fw::paths
