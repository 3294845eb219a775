#pragma once
// A file's bytes mapped read-only into this process, unmapped when the owner
// goes, so no early return leaves a mapping behind.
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

  // Never null once mapped, even for no bytes.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void reset();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ovra
