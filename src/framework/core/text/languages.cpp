/*
 * Filters the locale names in one pass, keeping the first of any duplicates.
 */
#include "framework/core/text/languages.hpp"

#include <algorithm>

namespace tavo::fw {

std::vector<std::string> spelling_languages(std::span<const std::string_view> locale_names) {
  std::vector<std::string> out;
  for (std::string_view name : locale_names) {
    if (name.empty() || name == "C" || name == "POSIX") continue;
    if (name.find_first_of(".@") != std::string_view::npos) continue;
    if (std::ranges::find(out, name) == out.end()) out.emplace_back(name);
  }
  // A list such as "C", "de_DE.UTF-8" leaves nothing, so the result is never empty.
  if (out.empty()) out.emplace_back("en_US");
  return out;
}

}  // namespace tavo::fw
