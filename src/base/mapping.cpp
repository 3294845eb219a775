/*
 * Owns at most one mapping: of maps a file shared and read-only, grow_private creates or enlarges
 * anonymous writable memory, and reset unmaps. Moves hand over the pointer, size and writable
 * flag, leaving the source empty. A zero-length file points at a static one-byte placeholder that
 * reset never unmaps.
 */
#include "base/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "base/os_error.h"

namespace ovra {
namespace {

// What an empty file maps to: mmap refuses a length of zero.
std::uint8_t EMPTY[1] = {};

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this guard, a self-move would unmap its own memory and then keep the dangling pointer.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

Mapping::~Mapping() { reset(); }

void Mapping::reset() {
  if (data_ != nullptr && data_ != EMPTY) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
}

Result<Mapping> Mapping::of(int fd, std::size_t length, bool populate) {
  Mapping out;
  // Size stays 0 while data points at the placeholder, so data() is non-null.
  if (length == 0) {
    out.data_ = EMPTY;
    return out;
  }
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (map == MAP_FAILED) return fail(last_os_error());
  out.data_ = static_cast<std::uint8_t*>(map);
  out.size_ = length;
  return out;
}

bool Mapping::grow_private(std::size_t length) {
  // A file mapping, including the zero-length placeholder, is refused; an empty Mapping may grow.
  if (data_ != nullptr && !writable_) return false;
  if (length <= size_) return true;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. Any later request up to
  // 8192 then returns true without remapping.
  const std::size_t mapped = (length + page - 1) / page * page;
  void* at = data_ != nullptr ? ::mremap(data_, size_, mapped, MREMAP_MAYMOVE)
                              : ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // On failure the old pointer and size are left as they were.
  if (at == MAP_FAILED) return false;
  ::madvise(at, mapped, MADV_NOHUGEPAGE);
  data_ = static_cast<std::uint8_t*>(at);
  size_ = mapped;
  writable_ = true;
  return true;
}

}  // namespace ovra
