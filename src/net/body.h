#pragma once
// Reading a request body as its head frames it, never holding more than the
// server's cap.
#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "net/head.h"

namespace ovra::net {

enum class BodyError {
  too_large,  // more than the cap, declared or sent
  malformed,  // chunked framing that is broken or carries trailer fields
  ended,      // the peer went away, paused too long, or the server stopped
};

struct BodyLimits {
  std::size_t max_bytes = 0;
  // For each wait for more bytes, so that a large body may take its time.
  std::chrono::milliseconds idle{5000};
};

// Reads the body, starting with the bytes in `buffered` (read past the head);
// what follows the body is left there for the next request. A readable
// `stop_fd` (-1: none) ends the wait.
std::variant<std::string, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                               const BodyLimits& limits, int stop_fd);

}  // namespace ovra::net
