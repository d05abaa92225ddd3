#pragma once
// The window-state file: each window's size, its maximised and fullscreen
// flags and, where the desktop lets a program know and choose it (X11), its
// position, keyed by window label. A file without positions (one written on
// Wayland, or by an older version) still reads. A missing, empty or corrupt
// file reads as "no saved state".

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::fw {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  // The top-left corner of the window's unmaximised place on the desktop, in
  // the desktop's logical pixels; none where it cannot be known.
  std::optional<std::pair<int, int>> position;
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

// A monitor's area on the desktop, in the same pixels as a saved position.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The saved position, when a window of the saved size put there would still
// be reachable: enough of its top strip, by which it is dragged, lies on one
// of the monitors, and the window is no larger than that monitor. A position
// saved on a monitor that has gone since, beyond the edge of a smaller
// desktop, or for a window that no longer fits the screen (another
// resolution or scale) gives none, and the window manager places the window
// as it would a new one.
std::optional<std::pair<int, int>> reachable_position(const WindowState& state,
                                                      const std::vector<MonitorArea>& monitors);

}  // namespace tavo::fw
