#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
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
  // While connections wait for room, often enough to serve them soon after
  // some comes.
  constexpr int WAITING_TICK = 20;
  auto next_look = std::chrono::steady_clock::now();
  // Taken in turn when both have connections waiting.
  bool six_first = false;
  for (;;) {
    // Without an IPv6 side, its entry is ignored (-1).
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}, {listen6_fd_.get(), POLLIN, 0}};
    const int timeout = waiting_.empty() ? tick : tick < 0 ? WAITING_TICK : std::min(tick, WAITING_TICK);
    const int ready = ::poll(fds, 3, timeout);
    if (hooks_.on_tick) hooks_.on_tick();
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(last_os_error());
      break;
    }
    if (fds[0].revents != 0 || stopping_) break;
    // Not at every connection of a flood: each look goes over them all.
    if (const auto now = std::chrono::steady_clock::now(); !waiting_.empty() && now >= next_look) {
      admit_waiting();
      turn_away_late();
      next_look = now + std::chrono::milliseconds(WAITING_TICK);
    }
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
    admit(std::move(connection));
  }
  waiting_.clear();
  listen_fd_.reset();
  listen6_fd_.reset();
}

void Listener::admit(UniqueFd connection) {
  if (waiting_.empty()) {
    bool room;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      room = room_locked(std::chrono::steady_clock::now());
    }
    if (room) {
      serve(std::move(connection));
      return;
    }
  }
  if (options_.limits.slow_head.count() <= 0) {
    turn_away(connection.get());
    return;
  }
  // No more wait for room than may be served at once.
  if (waiting_.size() >= options_.limits.max_connections) {
    turn_away(waiting_.front().fd.get());
    waiting_.pop_front();
  }
  waiting_.push_back({std::move(connection), std::chrono::steady_clock::now()});
}

namespace {

// Whether the first bytes waiting in `fd` hold a whole request head; only
// looked at again when more have come.
void look_for_head(int fd, std::size_t& seen, bool& whole) {
  // A head as short as most requests' is found; a longer one waits its turn.
  constexpr std::size_t LOOK = 2048;
  int queued = 0;
  if (whole || ::ioctl(fd, FIONREAD, &queued) != 0 || static_cast<std::size_t>(queued) <= seen || seen >= LOOK) return;
  char bytes[LOOK];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return;
  seen = static_cast<std::size_t>(n);
  whole = std::string_view(bytes, seen).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

void Listener::admit_waiting() {
  if (waiting_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& w : waiting_) look_for_head(w.fd.get(), w.seen, w.whole);
  // A client that has sent its whole request goes before those still
  // sending theirs; otherwise, those that came first go first.
  for (const bool whole_only : {true, false}) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (whole_only && !it->whole) {
        ++it;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (!room_locked(now)) return;
      }
      UniqueFd connection = std::move(it->fd);
      it = waiting_.erase(it);
      serve(std::move(connection));
    }
  }
}

void Listener::turn_away_late() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty() && now - waiting_.front().since >= options_.limits.slow_head) {
    turn_away(waiting_.front().fd.get());
    waiting_.pop_front();
  }
}

bool Listener::room_locked(std::chrono::steady_clock::time_point now) {
  const ListenerLimits& limits = options_.limits;
  if (limits.max_connections == 0 || connections_ - leaving_ < limits.max_connections) return true;
  if (limits.slow_head.count() <= 0) return false;
  // The one that has waited longest for its head, if long enough; else the
  // slowest body, if slow enough.
  auto slowest = served_.end();
  bool head = false;
  double slowest_rate = 0;
  for (auto it = served_.begin(); it != served_.end(); ++it) {
    Served& s = it->second;
    if (s.leaving || unread_bytes_wait(it->first)) continue;
    if (s.doing == Served::Doing::head && now - s.since >= limits.slow_head) {
      if (!head || s.since < slowest->second.since) slowest = it;
      head = true;
    } else if (s.doing == Served::Doing::body && !head) {
      const auto recent = s.body.recent_rate(limits.slow_head, now);
      if (!recent || *recent >= static_cast<double>(limits.slow_body_rate)) continue;
      const double rate = *recent;
      if (slowest == served_.end() || rate < slowest_rate) {
        slowest = it;
        slowest_rate = rate;
      }
    }
  }
  if (slowest == served_.end()) return false;
  slowest->second.leaving = true;
  ++leaving_;
  // Its thread finds the socket ended and frees the slot.
  const std::string& reply = head ? limits.slow_head_reply : limits.slow_body_reply;
  if (!reply.empty()) {
    [[maybe_unused]] const auto sent = ::send(slowest->first, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(slowest->first, SHUT_RDWR);
  return true;
}

void Listener::serve(UniqueFd connection) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    ++connections_;
    const auto now = std::chrono::steady_clock::now();
    served_[connection.get()] = {Served::Doing::head, now, Pace(now), false};
  }
  if (options_.no_delay) {
    const int one = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const int fd = connection.get();
  try {
    std::thread([self = shared_from_this(), c = std::move(connection)]() mutable {
      self->hooks_.serve(*self, c.get());
      // Forgotten before it is closed, while nobody else can have its number.
      self->served(c.get());
      c.reset();
    }).detach();
  } catch (const std::system_error&) {
    served(fd);  // no thread to serve it; the client sees the connection close
  }
}

void Listener::served(int fd) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  const auto found = served_.find(fd);
  if (found != served_.end()) {
    if (found->second.leaving) --leaving_;
    served_.erase(found);
  }
  --connections_;
  idle_.notify_all();
}

template <class Change>
void Listener::change_served(int fd, Change change) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  const auto found = served_.find(fd);
  if (found != served_.end()) change(found->second, std::chrono::steady_clock::now());
}

void Listener::awaiting_request(int fd) {
  change_served(fd, [](Served& s, auto now) {
    // A head already awaited keeps its start.
    if (s.doing != Served::Doing::head) s = {Served::Doing::head, now, Pace(now), s.leaving};
  });
}

void Listener::awaiting_body(int fd) {
  change_served(fd, [](Served& s, auto now) { s = {Served::Doing::body, now, Pace(now), s.leaving}; });
}

void Listener::body_received(int fd, std::size_t bytes) {
  change_served(fd, [bytes](Served& s, auto) { s.body.add(bytes); });
}

void Listener::body_held(int fd, bool held) {
  change_served(fd, [held](Served& s, auto now) { held ? s.body.hold(now) : s.body.resume(now); });
}

void Listener::request_arrived(int fd) {
  change_served(fd, [](Served& s, auto now) { s = {Served::Doing::other, now, Pace(now), s.leaving}; });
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
