#pragma once
// Memory mapped into this process, unmapped when its owner goes, so no early
// return leaves a mapping behind: a file's bytes, read-only, or private memory
// that grows.
#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace ovra {

class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // The first `length` bytes of `fd`, shared with the file; `populate` reads
  // them all in at once instead of a page fault at a time.
  static Result<Mapping> of(int fd, std::size_t length, bool populate = false);

  // Private memory of at least `length` bytes in whole pages, moved when it
  // must be, its pages given only as they are first written and never as huge
  // pages. On a mapping of a file it fails; on a failure the mapping is kept.
  bool grow_private(std::size_t length);

  // Never null once mapped, even for no bytes.
  const std::uint8_t* data() const { return data_; }
  // The private memory's bytes; null for a mapping of a file.
  std::uint8_t* writable() const { return writable_ ? data_ : nullptr; }
  std::size_t size() const { return size_; }

 private:
  void reset();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
};

}  // namespace ovra
