// libFuzzer target for `address`: whatever is typed, the answer is none or a
// web URL.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "url/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto u = tavo::browser::address(text)) {
    if (u->scheme() != "http" && u->scheme() != "https") __builtin_trap();
    if (!tavo::browser::web(*u)) __builtin_trap();
  }
  return 0;
}
