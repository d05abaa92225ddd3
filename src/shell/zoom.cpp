#include "shell/zoom.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "framework/core/atomic_file.hpp"

namespace tavo::zoom {

namespace {

// The levels that browsers have taught users to expect.
constexpr std::array<double, 15> kLadder = {0.3, 0.5,  0.67, 0.8, 0.9, 1.0, 1.1, 1.25,
                                            1.5, 1.75, 2.0,  2.5, 3.0, 4.0, 5.0};
// Levels this close count as the same rung, so that a level read back from
// its text finds its place on the ladder.
constexpr double kSame = 0.001;
// A kept file is one short number; anything longer is not one we wrote.
constexpr std::size_t kMaxFile = 64;

void set(fw::App app, const std::string& label, double level) {
  if (!app.set_zoom(label, level)) return;
  if (label != "main") return;
  auto dir = app.data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A failed write keeps the last run's level; the next change tries again.
  (void)fw::write_file_atomically(*dir / kFile, format(level));
}

void climb(fw::App app, const std::string& label, bool in) {
  auto level = app.zoom(label);
  if (level) set(app, label, step(*level, in));
}

}  // namespace

double step(double level, bool in) {
  if (in) {
    for (double rung : kLadder)
      if (rung > level + kSame) return rung;
    return kLadder.back();
  }
  for (auto it = kLadder.rbegin(); it != kLadder.rend(); ++it)
    if (*it < level - kSame) return *it;
  return kLadder.front();
}

std::optional<double> parse(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  double level = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, level);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  if (!(level >= kLadder.front() - kSame && level <= kLadder.back() + kSame)) return std::nullopt;
  return level;
}

std::string format(double level) {
  std::array<char, 32> text{};
  auto [ptr, ec] = std::to_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc{}) return "1\n";
  return std::string(text.data(), ptr) + "\n";
}

void zoom_in(fw::App app, const std::string& label) { climb(app, label, true); }
void zoom_out(fw::App app, const std::string& label) { climb(app, label, false); }
void actual_size(fw::App app, const std::string& label) { set(app, label, 1.0); }

void restore_office(fw::App app) {
  auto dir = app.data_dir();
  if (!dir) return;
  auto text = fw::read_kept_file(*dir / kFile, kMaxFile);
  if (!text) return;
  if (auto level = parse(*text)) (void)app.set_zoom("main", *level);
}

}  // namespace tavo::zoom
