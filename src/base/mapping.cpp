#include "base/mapping.h"

#include <sys/mman.h>

#include <utility>

#include "base/os_error.h"

namespace ovra {
namespace {

// What an empty file maps to: mmap refuses a length of zero.
const std::uint8_t EMPTY[1] = {};

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { reset(); }

void Mapping::reset() {
  if (data_ != nullptr && data_ != EMPTY) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<Mapping> Mapping::of(int fd, std::size_t length, bool populate) {
  Mapping out;
  if (length == 0) {
    out.data_ = EMPTY;
    return out;
  }
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (map == MAP_FAILED) return fail(last_os_error());
  out.data_ = static_cast<const std::uint8_t*>(map);
  out.size_ = length;
  return out;
}

}  // namespace ovra
