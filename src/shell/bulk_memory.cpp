#include "shell/bulk_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace ovra::shell {

Bytes zeroed_bytes(std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  Bytes out;
  if (size >= 4 * huge) {
    // A buffer this large is a fresh mapping that nothing has touched yet, so
    // the advice applies before the first write below.
    out.reserve(size);
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + size) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  out.resize(size);
  return out;
}

}  // namespace ovra::shell
