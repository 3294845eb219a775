#include "net/body.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "net/listener.h"

namespace ovra::net {
namespace {

// A chunk-size line: hex digits, perhaps extensions; longer is an attack.
constexpr std::size_t MAX_CHUNK_LINE = 1024;

class Reader {
 public:
  Reader(int fd, std::string& buffered, const BodyLimits& limits, int stop_fd)
      : fd_(fd), stop_fd_(stop_fd), buffered_(buffered), limits_(limits) {}

  // At least `count` bytes buffered after `from`, or false when none come.
  bool have(std::size_t from, std::size_t count) {
    while (buffered_.size() - from < count) {
      if (!more()) return false;
    }
    return true;
  }

  // The end of the line that starts at `from` (its CR), within `limit` bytes.
  std::variant<std::size_t, BodyError> line_end(std::size_t from, std::size_t limit) {
    for (;;) {
      const auto at = buffered_.find("\r\n", from);
      if (at != std::string::npos && at - from <= limit) return at;
      if (at != std::string::npos || buffered_.size() - from > limit + 1) return BodyError::malformed;
      if (!more()) return BodyError::ended;
    }
  }

 private:
  bool more() {
    for (;;) {
      if (wait_ready(fd_, POLLIN, limits_.idle, stop_fd_) <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  const int fd_;
  const int stop_fd_;
  std::string& buffered_;
  const BodyLimits& limits_;
};

std::optional<std::size_t> chunk_size(std::string_view line) {
  const std::string_view digits = line.substr(0, line.find(';'));
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::size_t size = 0;
  for (const char c : digits) {
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(value);
  }
  return size;
}

}  // namespace

std::variant<std::string, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                               const BodyLimits& limits, int stop_fd) {
  Reader reader(fd, buffered, limits, stop_fd);
  std::string body;
  if (framing.kind == BodyFraming::Kind::none) return body;
  if (framing.kind == BodyFraming::Kind::length) {
    if (framing.length > limits.max_bytes) return BodyError::too_large;
    const auto length = static_cast<std::size_t>(framing.length);
    buffered.reserve(length);
    if (!reader.have(0, length)) return BodyError::ended;
    // Mostly the body is all there is: taken, not copied.
    if (buffered.size() == length) {
      body.swap(buffered);
    } else {
      body.assign(buffered, 0, length);
      buffered.erase(0, length);
    }
    return body;
  }
  // Chunked: sizes, data and their line ends; the data is moved out of the
  // buffer as each chunk completes, so the buffer stays small.
  for (;;) {
    const auto end = reader.line_end(0, MAX_CHUNK_LINE);
    if (const auto* error = std::get_if<BodyError>(&end)) return *error;
    const std::size_t line = std::get<std::size_t>(end);
    const auto size = chunk_size(std::string_view(buffered).substr(0, line));
    if (!size) return BodyError::malformed;
    buffered.erase(0, line + 2);
    if (*size == 0) break;
    if (*size > limits.max_bytes - body.size()) return BodyError::too_large;
    if (!reader.have(0, *size + 2)) return BodyError::ended;
    if (buffered.compare(*size, 2, "\r\n") != 0) return BodyError::malformed;
    body.append(buffered, 0, *size);
    buffered.erase(0, *size + 2);
  }
  // No trailer fields: the body ends with an empty line.
  if (!reader.have(0, 2)) return BodyError::ended;
  if (buffered.compare(0, 2, "\r\n") != 0) return BodyError::malformed;
  buffered.erase(0, 2);
  return body;
}

}  // namespace ovra::net
