/*
 * Rounds the buffer's start up and its end down to 2 MiB and advises huge pages only over that
 * inner span.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace ovra {

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (start + size) & ~(huge - 1);
  // Buffers that contain no whole aligned 2 MiB block are left alone.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace ovra
