// Generated test inputs, shared by every test program. The same seed gives
// the same bytes on every platform (std::mt19937 is fully specified), so
// inputs can be regenerated wherever a test needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zem_test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Text-like data with repeats, so that the model builds deep contexts.
inline Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "model ", "context ", "of ", "a ", "byte ",
                                "window ", "restart ", "coder ", "and ", "\n", "E8 ",
                                "range ", "node ", "memory ", ", "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % 16];
    for (; *w && b.size() < n; ++w) b.push_back(uint8_t(*w));
  }
  return b;
}

// x86-like bytes: many CALL opcodes with small displacements.
inline Bytes call_heavy(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n + 8);
  while (b.size() < n) {
    if (rng() % 3 == 0) {
      b.push_back(0xE8);
      const int32_t d = int32_t(rng() % 8192) - 4096;
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(uint32_t(d) >> (8 * k)));
    } else {
      b.push_back(uint8_t(0x50 + rng() % 16));
    }
  }
  b.resize(n);
  return b;
}

// Text with CALL opcodes spread through it, so the E8 filter rewrites
// operands between stretches of ordinary contexts.
inline Bytes mixed(size_t n, uint32_t seed) {
  Bytes b = text_like(n, seed);
  std::mt19937 rng(seed + 1);
  for (size_t i = 0; i + 5 < n; i += 37 + rng() % 50) {
    const uint32_t d = uint32_t(int32_t(rng() % 8192) - 4096);
    b[i] = 0xE8;
    for (int k = 0; k < 4; ++k) b[i + 1 + k] = uint8_t(d >> (8 * k));
  }
  return b;
}

// A few long runs of one pattern, broken by short random patches, so that
// the ladder climbs high and then falls back.
inline Bytes long_repeats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes pattern(97);
  for (auto& b : pattern) b = uint8_t(rng() % 7 + 'a');
  Bytes v;
  while (v.size() < n) {
    const size_t run = 2000 + rng() % 4000;
    for (size_t i = 0; i < run && v.size() < n; ++i) v.push_back(pattern[i % pattern.size()]);
    for (int i = 0; i < 5 && v.size() < n; ++i) v.push_back(uint8_t(rng()));
  }
  return v;
}

}  // namespace zem_test
