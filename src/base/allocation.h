#pragma once
// The C library's allocator, told to give back what large work took.
//
// By default every thread that allocates may get an arena of its own, and a
// large block freed there stays resident for the next one: after many
// requests or decodes side by side, each arena keeps tens of MB. A few arenas,
// and large blocks always mapped apart (so freeing one unmaps it), keep the
// process near its idle size once the work is done.
#include <malloc.h>

namespace ovra {

inline constexpr int ALLOCATION_ARENAS = 2;
inline constexpr int MAPPED_BLOCK_FROM = 1 << 20;

inline void bound_allocation_arenas() {
  mallopt(M_ARENA_MAX, ALLOCATION_ARENAS);
  mallopt(M_MMAP_THRESHOLD, MAPPED_BLOCK_FROM);
}

}  // namespace ovra
