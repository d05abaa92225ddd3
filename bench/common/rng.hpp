#pragma once
// A small deterministic generator for the benchmarks, so that every run
// measures the same inputs.

#include <cstddef>
#include <cstdint>

namespace tavo::bench {

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 16);
  }
  std::size_t below(std::size_t n) { return next() % n; }
  template <typename T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }
};

}  // namespace tavo::bench
