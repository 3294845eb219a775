#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>
#include <vector>

#include "base/os_error.h"

namespace ovra::net {

struct Listener::Private {};

Listener::Listener(Private, ListenerOptions options, ListenerHooks hooks)
    : options_(options), hooks_(std::move(hooks)) {}

Listener::~Listener() { stop(); }

namespace {

// A stream socket bound to the loopback address of `family` at `port`, or the
// errno of the failure.
std::variant<UniqueFd, int> bind_loopback(int family, std::uint16_t port, bool nonblocking) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(family, type, 0));
  if (!fd) return errno;
  const int yes = 1;
  if (port != 0) {
    // Lets a fixed port be bound again at once after a stop while old
    // connections linger; unlike SO_REUSEPORT it never lets a second
    // listener share the port.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  int bound;
  if (family == AF_INET6) {
    // [::1] alone, never IPv4 through it.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) return errno;
  return fd;
}

// Port numbers the system may pick again while our IPv6 side finds the
// same number taken.
constexpr int PORT_PICKS = 8;

}  // namespace

Result<std::shared_ptr<Listener>> Listener::start(ListenerOptions options, ListenerHooks hooks) {
  auto listener = std::make_shared<Listener>(Private{}, options, std::move(hooks));
  const auto failed = [](int code) { return ovra::fail(os_error_text(code)); };
  // Should the system pick the reserved port, the next pick cannot be the same
  // while we still hold the first.
  UniqueFd held;
  for (int attempt = 0; attempt < PORT_PICKS && !listener->listen_fd_; ++attempt) {
    auto bound = bind_loopback(AF_INET, options.port, options.nonblocking_connections);
    if (const int* code = std::get_if<int>(&bound)) return failed(*code);
    UniqueFd fd = std::move(std::get<UniqueFd>(bound));
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return failed(errno);
    const std::uint16_t port = ntohs(addr.sin_port);
    if (options.port == 0 && port == options.reserved_port) {
      held = std::move(fd);
      continue;
    }
    UniqueFd fd6;
    if (options.ipv6_loopback) {
      auto bound6 = bind_loopback(AF_INET6, port, options.nonblocking_connections);
      if (const int* code = std::get_if<int>(&bound6)) {
        // No IPv6 loopback on this machine: nobody can reach one either.
        const bool absent = *code == EADDRNOTAVAIL || *code == EAFNOSUPPORT;
        if (!absent && options.port == 0) continue;  // taken there: another pick
        if (!absent) return failed(*code);
      } else {
        fd6 = std::move(std::get<UniqueFd>(bound6));
      }
    }
    if (::listen(fd.get(), options.limits.backlog) != 0) return failed(errno);
    if (fd6 && ::listen(fd6.get(), options.limits.backlog) != 0) return failed(errno);
    listener->listen_fd_ = std::move(fd);
    listener->listen6_fd_ = std::move(fd6);
    listener->port_ = port;
  }
  if (!listener->listen_fd_) return failed(EADDRINUSE);
  listener->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->wake_) return failed(errno);
  listener->reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  try {
    // The loop holds no reference of its own: `stop` joins it.
    listener->accept_thread_ = std::thread([raw = listener.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return failed(e.code().value());
  }
  return listener;
}

void Listener::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void Listener::stop() {
  stopping_ = true;
  if (wake_) wake();
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (accept_thread_.joinable() && accept_thread_.get_id() != std::this_thread::get_id()) accept_thread_.join();
}

void Listener::wait_idle() {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  idle_.wait(lock, [this] { return connections_ == 0; });
}

Ready Listener::wait_for(int fd, short events, std::chrono::milliseconds limit) const {
  return wait_ready(fd, events, limit, wake_.get());
}

// Ended without being stopped: say so, and let no connection go on talking
// to a server that no longer reports itself running.
void Listener::fail(const std::string& why) {
  stopping_ = true;
  wake();
  if (hooks_.on_failure) hooks_.on_failure(why);
}

void Listener::accept_loop() {
  const int tick = options_.tick.count() > 0 ? poll_timeout(options_.tick) : -1;
  // Taken in turn when both have connections waiting.
  bool six_first = false;
  for (;;) {
    // Without an IPv6 side, its entry is ignored (-1).
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}, {listen6_fd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, tick);
    if (hooks_.on_tick) hooks_.on_tick();
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(last_os_error());
      break;
    }
    if (fds[0].revents != 0 || stopping_) break;
    const auto waiting = [&](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    const bool four = waiting(fds[1]);
    const bool six = waiting(fds[2]);
    if (!four && !six) continue;  // only the tick
    const int from = six && (!four || six_first) ? listen6_fd_.get() : listen_fd_.get();
    six_first = from == listen_fd_.get();
    const int accepted =
        ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC | (options_.nonblocking_connections ? SOCK_NONBLOCK : 0));
    if (accepted < 0) {
      const int code = errno;
      switch (code) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
          continue;  // a connection that failed before we took it
        case EMFILE:
        case ENFILE:
          if (accept_without_descriptors(from)) continue;
          [[fallthrough]];
        case ENOBUFS:
        case ENOMEM:
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of resources for now
          continue;
        default:
          fail(os_error_text(code));
      }
      break;
    }
    UniqueFd connection(accepted);
    if (hooks_.accept_peer && !hooks_.accept_peer(connection.get())) continue;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (options_.limits.max_connections != 0 && connections_ >= options_.limits.max_connections) {
        turn_away(connection.get());
        continue;
      }
      ++connections_;
    }
    if (options_.no_delay) {
      const int one = 1;
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    const auto done = [this] {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      --connections_;
      idle_.notify_all();
    };
    try {
      std::thread([self = shared_from_this(), c = std::move(connection), done]() mutable {
        self->hooks_.serve(*self, c.get());
        c.reset();
        done();
      }).detach();
    } catch (const std::system_error&) {
      done();  // no thread to serve it; the client sees the connection close
    }
  }
  listen_fd_.reset();
  listen6_fd_.reset();
}

void Listener::turn_away(int fd) const {
  const std::string& reply = options_.limits.busy_reply;
  if (reply.empty()) return;
  [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Takes one waiting connection with the reserved descriptor and turns it
// away; false when there was no reserve to give up.
bool Listener::accept_without_descriptors(int from) {
  if (!reserve_) {
    reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return false;
  }
  reserve_.reset();
  UniqueFd connection(::accept4(from, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection) turn_away(connection.get());
  connection.reset();
  reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return true;
}

void drain_before_close(int fd, std::chrono::milliseconds limit, int stop_fd, std::size_t chunk) {
  ::shutdown(fd, SHUT_WR);
  std::vector<char> sink(chunk);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, poll_timeout(left) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (stop_fd >= 0 && fds[1].revents != 0)) break;
    const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

}  // namespace ovra::net
