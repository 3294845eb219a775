#include "net/head.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.h"
#include "net/listener.h"

namespace ovra::net {

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields) {
    if (field == name) out.push_back(value);
  }
  return out;
}

std::variant<std::string, HeadError> read_head(const Listener& listener, int fd, const HeadLimits& limits) {
  using Clock = std::chrono::steady_clock;
  std::string buffer;
  const auto deadline = Clock::now() + limits.timeout;
  for (;;) {
    const auto at = buffer.find("\r\n\r\n");
    if (std::min(at, buffer.size()) > limits.max_bytes) return HeadError::too_large;
    if (at != std::string::npos) return buffer.substr(0, at);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || listener.wait_for(fd, POLLIN, left) <= 0) return HeadError::ended;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return HeadError::ended;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::variant<RequestHead, HeadError> parse_head(std::string_view head) {
  RequestHead r;
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == 0 || s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) {
    return HeadError::malformed;
  }
  const std::string_view version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError::malformed;
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  r.version = version;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = field.find(':');
    // No folded lines, no names with blanks.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t') {
      return HeadError::malformed;
    }
    const std::string_view name = field.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return HeadError::malformed;
    r.fields.emplace_back(to_lower(name), std::string(trim_blanks(field.substr(colon + 1))));
  }
  return r;
}

}  // namespace ovra::net
