#pragma once
// Memory for whole sound files. Touching fresh memory costs a page fault per
// 4 KiB, which under virtualisation can be slower than the copy itself;
// asking for huge pages for a large buffer makes that a fault per 2 MiB.
#include <cstddef>

#include "shell/commands.h"

namespace ovra::shell {

// `size` zero bytes; from a few MiB on, backed by huge pages where the system
// offers them on request (it falls back to ordinary pages silently).
Bytes zeroed_bytes(std::size_t size);

}  // namespace ovra::shell
