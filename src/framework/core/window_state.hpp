#pragma once
// The window-state file: each window's size and its maximised and fullscreen
// flags, keyed by window label. GTK 4 cannot place windows, so no position is
// kept. A missing, empty or corrupt file reads as "no saved state".

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::fw {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState>;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// A state file is a few hundred bytes; a larger one is not one the program
// wrote, and reads as no saved state.
inline constexpr std::size_t kMaxWindowStateFile = 64 * 1024;

// Entries that are not objects, or whose sizes are not positive whole numbers
// within reason, are skipped one by one; the rest of the file still counts.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

}  // namespace tavo::fw
