#pragma once
// Sealed memory files: how large bodies cross between the UI process and the
// page's web process without a copy through a socket.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace ovra::shell {

// A memory file holding a copy of `size` bytes at `data`, sealed against any
// later change; the caller closes it.
Result<int> sealed_memory_file(const char* data, std::size_t size);
// The file's size.
Result<std::size_t> memory_file_size(int fd);
// Its first `size` bytes into `dst`.
Status read_memory_file(int fd, char* dst, std::size_t size);
// `size` bytes from `offset` on into `dst`.
Status read_memory_file_at(int fd, char* dst, std::size_t size, std::size_t offset);

// An unsealed memory file of `size` bytes (unwritten bytes read as zero), to
// be filled with write_memory_file and then sealed; the caller closes it.
Result<int> empty_memory_file(std::size_t size);
// `size` bytes at `data` into the file at `offset`.
Status write_memory_file(int fd, std::size_t offset, const char* data, std::size_t size);
// Seals the file against any later change.
Status seal_memory_file(int fd);

}  // namespace ovra::shell
