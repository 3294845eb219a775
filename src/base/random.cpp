/*
 * Fills a buffer from getrandom, retrying after short reads and EINTR. If getrandom stops early,
 * std::random_device refills the whole buffer, replacing any partial bytes. Each byte then becomes
 * two lowercase hex digits, high nibble first, so the result has 2*bytes characters and is empty
 * for zero.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace ovra {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < raw.size()) {
    std::random_device device;  // getrandom is missing only on very old kernels
    for (auto& b : raw) b = static_cast<unsigned char>(device());
  }
  std::string out;
  out.reserve(2 * bytes);
  for (const unsigned char b : raw) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

}  // namespace ovra
