/*
 * Turns the machine's memory figures into the sample budget, and formats byte counts in decimal
 * units for the refusal text.
 */
#include "sounds/budget.h"

#include <algorithm>
#include <cstdio>

namespace ovra::sounds {

std::uint64_t sample_budget(const MachineMemory& memory) {
  std::uint64_t usable = std::min(memory.total, memory.available);
  if (memory.group_limit) usable = std::min(usable, *memory.group_limit);
  // For example, 8 GiB usable leaves 8,589,934,592 − 1,610,612,736 = 6,979,321,856, halved to
  // 3,489,660,928 bytes. Usable memory at or below the reserve gives 0.
  return usable > RESERVED_MEMORY ? (usable - RESERVED_MEMORY) / 2 : 0;
}

std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1'000) {
    // The unit is picked before rounding, so 999,950 bytes prints as "1000 KB" rather than "1.0
    // MB".
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string too_large_text(std::string_view name, std::uint64_t would_hold, std::uint64_t can_hold) {
  return std::string(name) + " is too large to open: it would hold " + size_text(would_hold) +
         " of samples, and this editor can hold " + size_text(can_hold) + ".";
}

}  // namespace ovra::sounds
