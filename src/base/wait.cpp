/*
 * wait_ready polls one descriptor plus an optional stop descriptor and restarts after EINTR.
 * send_all sends in a loop and calls wait_ready whenever the socket has no room.
 */
#include "base/wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ovra {

int poll_timeout(std::chrono::milliseconds limit) {
  // Negative limits become 0, an immediate check, and anything above 1,000,000,000 ms is capped so
  // it fits an int.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 1'000'000'000));
}

Ready wait_ready(int fd, short events, std::chrono::milliseconds limit, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  // NO_TIME_LIMIT becomes -1, which poll waits on without end.
  const int timeout = limit == NO_TIME_LIMIT ? -1 : poll_timeout(limit);
  for (;;) {
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::failed;
    if (n == 0) return Ready::timed_out;
    // A readable stop descriptor wins even when fd is ready too.
    if (stop_fd >= 0 && fds[1].revents != 0) return Ready::stopped;
    // Events on fd outside these flags count as timed_out.
    return (fds[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0 ? Ready::yes : Ready::timed_out;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds idle, int stop_fd) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, and so a false return, instead of
    // SIGPIPE. A send of 0 also returns false.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(fd, POLLOUT, idle, stop_fd) != Ready::yes) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace ovra
