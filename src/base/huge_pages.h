#pragma once
// Large buffers of sound bytes are written once into fresh memory. Under
// virtualisation a page fault per 4 KiB can cost more than the copy itself;
// in 2 MiB pages that is 512 times fewer faults.
#include <cstddef>

namespace ovra {

// Asks for huge pages over the 2 MiB-aligned part of [data, data + size).
// Only a hint: ignored where the system does not offer them, and it must come
// before the memory is first touched to make a difference.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace ovra
