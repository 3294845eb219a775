#pragma once
// Bytes in a sealed memory file: once made they can no longer change, so the
// descriptor can be handed to another process, which reads them from shared
// memory instead of through a socket.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/mapping.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace ovra {

class SealedFile {
 public:
  SealedFile() = default;
  SealedFile(SealedFile&& other) noexcept = default;
  SealedFile& operator=(SealedFile&& other) noexcept = default;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // What `source` holds from its current position to its end, or its first
  // `limit` bytes, copied inside the kernel into a new memory file and sealed.
  static Result<SealedFile> copy_of(int source, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
  // A memory file another process made, mapped; refused unless it is sealed
  // against any change (a file shrinking under the mapping would crash us).
  static Result<SealedFile> adopt(UniqueFd fd);

  int fd() const { return fd_.get(); }
  std::size_t size() const { return mapping_.size(); }
  // The bytes, mapped read-only: for readers in this process.
  const std::uint8_t* data() const { return mapping_.data(); }

 private:
  UniqueFd fd_;
  Mapping mapping_;
};

}  // namespace ovra
