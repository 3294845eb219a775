#pragma once
// Memory for whole sound files arriving from the page.
#include <cstddef>

#include "shell/commands.h"

namespace ovra::shell {

// `size` zero bytes; from a few MiB on, on huge pages where the system offers them.
ByteString zeroed_bytes(std::size_t size);
// A copy of `size` bytes at `data`, on huge pages as zeroed_bytes.
ByteString copied_bytes(const char* data, std::size_t size);

}  // namespace ovra::shell
