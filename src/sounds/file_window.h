#pragma once
// Reads at fixed offsets of an open regular file through one buffer, for the
// walks that judge a sound file by its headers before anything else is read.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"

namespace ovra::sounds {

// The part of the file the walk has read, so that chunk headers close
// together cost one read between them.
class FileWindow {
 public:
  FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // The `length` bytes at `at`, within the file; null when they are not all there.
  Result<const std::uint8_t*> at(std::uint64_t at, std::size_t length) {
    if (at > size_ || length > size_ - at) return static_cast<const std::uint8_t*>(nullptr);
    if (at < start_ || at + length > start_ + filled_) {
      start_ = at;
      filled_ = 0;
      while (filled_ < length) {
        const ssize_t got =
            pread(fd_, buffer_.data() + filled_, buffer_.size() - filled_, static_cast<off_t>(start_ + filled_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error());
        if (got == 0) return static_cast<const std::uint8_t*>(nullptr);  // shrank meanwhile
        filled_ += static_cast<std::size_t>(got);
      }
    }
    return buffer_.data() + (at - start_);
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
};

inline bool starts(const std::uint8_t* bytes, std::string_view code) {
  return std::memcmp(bytes, code.data(), code.size()) == 0;
}

inline std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

inline std::uint32_t le32(const std::uint8_t* b) {
  return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace ovra::sounds
