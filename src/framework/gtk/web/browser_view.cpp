/*
 * Spells a store's bytes in order as text, always two digits each.
 */
#include "framework/gtk/web/browser_view.hpp"

namespace tavo::fw {

std::string store_hex(const StoreId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(id.size() * 2);
  for (std::uint8_t b : id) {
    // The high half goes first, so 0x0A gives "0a", zero kept.
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

}  // namespace tavo::fw
