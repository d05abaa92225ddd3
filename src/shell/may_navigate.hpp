#pragma once
// The main window's navigation policy: its own pages and the office origin
// stay in the window; web and mail links go to the system's opener.

#include <string_view>

#include "shell/records.hpp"

namespace tavo {

// Decides one top-level navigation of the main window's web view; true lets
// it happen. Starts the system opener for links that leave the window.
bool may_navigate(std::string_view requested, const OfficeUrl& office);

// Hands a web or mail address to the system's opener, without waiting for it.
void open_outside(std::string_view url);

}  // namespace tavo
