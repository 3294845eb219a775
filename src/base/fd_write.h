#pragma once
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ovra {

// Writes everything, ignoring failures: a closed or missing stream must not
// change what the program does.
inline void write_ignoring_errors(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ovra
