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

// A sealed memory file mapped read-only: its bytes stay as they are for as
// long as the mapping lives, with no copy of them made.
class MappedMemoryFile {
 public:
  // Refuses a file that could still change or shrink under the mapping.
  static Result<std::shared_ptr<const MappedMemoryFile>> map(int fd);
  ~MappedMemoryFile();
  MappedMemoryFile(const MappedMemoryFile&) = delete;
  MappedMemoryFile& operator=(const MappedMemoryFile&) = delete;
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedMemoryFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace ovra::shell
