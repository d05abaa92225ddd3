#pragma once
// Zoom of the office and of each browser tab: a ladder of levels that
// Zoom In and Zoom Out climb, and the office's level, kept between runs in
// the data directory. Each tab has a level of its own for as long as it is
// open. Main thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk/app/app.hpp"

namespace tavo::zoom {

// The file in the data directory that holds the office's zoom level.
inline constexpr std::string_view kFile = "office-zoom";

// The next level on the ladder from `level`, upwards (`in`) or downwards; a
// level between two rungs goes to the nearer one in that direction, and the
// ends of the ladder stay where they are.
double step(double level, bool in);

// The level a kept file holds: a number within the ladder's ends, on a line
// of its own; anything else is no level.
std::optional<double> parse(std::string_view text);
std::string format(double level);

// Zooms the view `label` in or out by one rung, or back to its actual size;
// the office's level is written to the data directory.
void zoom_in(fw::App app, const std::string& label);
void zoom_out(fw::App app, const std::string& label);
void actual_size(fw::App app, const std::string& label);

// Gives the office the level of the last run, if one was kept.
void restore_office(fw::App app);

}  // namespace tavo::zoom
