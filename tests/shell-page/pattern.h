#pragma once
// The bytes the test page's bench and transfer commands move, made the same
// way by the test program and by the tests that check what arrived.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovra::test_page {

inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < size; i += 4) {
    x = x * 1664525u + 1013904223u;
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>((x >> (8 * k)) & 255);
  }
  return out;
}

}  // namespace ovra::test_page
