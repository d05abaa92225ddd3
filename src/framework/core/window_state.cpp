#include "framework/core/window_state.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavo::fw {

namespace {
constexpr int kMaxSide = 100000;

std::optional<int> side(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v <= 0 || v > kMaxSide) return std::nullopt;
  return static_cast<int>(v);
}

// A coordinate may be negative (a monitor left of or above the primary one).
std::optional<int> coordinate(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < -kMaxSide || v > kMaxSide) return std::nullopt;
  return static_cast<int>(v);
}

bool flag(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  for (auto& [label, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    auto w = side(entry, "width"), h = side(entry, "height");
    if (!w || !h) continue;
    WindowState state{*w, *h, flag(entry, "maximized"), flag(entry, "fullscreen"), std::nullopt};
    // A position counts only whole: one coordinate alone places nothing.
    auto x = coordinate(entry, "x"), y = coordinate(entry, "y");
    if (x && y) state.position = std::pair{*x, *y};
    out[label] = state;
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    doc[label] = {{"width", s.width},
                  {"height", s.height},
                  {"maximized", s.maximized},
                  {"fullscreen", s.fullscreen}};
    if (s.position) {
      doc[label]["x"] = s.position->first;
      doc[label]["y"] = s.position->second;
    }
  }
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::pair<int, int>> reachable_position(const WindowState& state,
                                                      const std::vector<MonitorArea>& monitors) {
  if (!state.position) return std::nullopt;
  // The strip along the window's top, as much of it as a hand needs to take
  // hold of: this many pixels of it, across and down, on one monitor.
  constexpr int kStrip = 40;
  constexpr int kGrip = 100;
  const auto [x, y] = *state.position;
  const int need_across = std::min(kGrip, state.width);
  const int need_down = std::min(kStrip, state.height);
  for (const MonitorArea& m : monitors) {
    const long long across = std::min<long long>(x + state.width, m.x + m.width) - std::max(x, m.x);
    const long long down = std::min<long long>(y + need_down, m.y + m.height) - std::max(y, m.y);
    // A window larger than the monitor it would open on was left on another
    // screen (or at another scale): put back there, part of it, its buttons
    // with it, would lie beyond the edge.
    const bool fits = state.width <= m.width && state.height <= m.height;
    if (across >= need_across && down >= need_down && fits) return state.position;
  }
  return std::nullopt;
}

}  // namespace tavo::fw
