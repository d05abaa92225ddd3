#include "framework/core/window_state.hpp"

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
    out[label] = WindowState{*w, *h, flag(entry, "maximized"), flag(entry, "fullscreen")};
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, s] : states)
    doc[label] = {{"width", s.width},
                  {"height", s.height},
                  {"maximized", s.maximized},
                  {"fullscreen", s.fullscreen}};
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tavo::fw
