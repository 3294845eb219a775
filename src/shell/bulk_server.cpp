#include "shell/bulk_server.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace ovra::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokenBytes = 16;

std::string new_token() {
  std::array<unsigned char, kTokenBytes> raw{};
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
  for (unsigned char b : raw) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Compares every byte whatever the first difference, so that the time taken
// says nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool has_body = false;
};

// Parses the head (without its final blank line); nullopt when malformed.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == 0 || s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = field.find(':');
    // No folded lines, no names with blanks: nothing a proxy might read another way.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t') {
      return std::nullopt;
    }
    std::string name(field.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return std::nullopt;
    std::transform(name.begin(), name.end(), name.begin(), lower);
    const std::string value(trim(field.substr(colon + 1)));
    if (name == "host" || name == "origin") {
      auto& slot = name == "host" ? r.host : r.origin;
      if (slot) return std::nullopt;  // twice: ambiguous
      slot = value;
    } else if (name == "content-length") {
      if (value != "0") r.has_body = true;
    } else if (name == "transfer-encoding") {
      r.has_body = true;
    }
  }
  return r;
}

}  // namespace

struct BulkServer::State : std::enable_shared_from_this<BulkServer::State> {
  struct Offer {
    std::string token;
    std::shared_ptr<const RawBytes> bytes;
    Clock::time_point expires;
  };

  BulkOptions options;
  UniqueFd listener;
  UniqueFd wake;  // readable once the server stops
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex lock;
  std::condition_variable idle;
  std::vector<Offer> offers;
  std::size_t sending = 0;
  std::size_t connections = 0;

  // Their memory is given back outside the lock, which offer() waits for.
  void drop_expired() {
    const auto now = Clock::now();
    std::vector<Offer> expired;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = offers.begin(); it != offers.end();) {
      if (it->expires <= now) {
        expired.push_back(std::move(*it));
        it = offers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Removes the offer of that token, which is good for one request whoever
  // sends it; its bytes when it was still valid and `serve` is true, counted
  // as sending from then on.
  std::shared_ptr<const RawBytes> take(std::string_view token, bool serve) {
    const auto now = Clock::now();
    Offer offer;
    std::lock_guard<std::mutex> guard(lock);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      if (same_secret(offers[i].token, token)) found = i;
    }
    if (!found) return nullptr;
    offer = std::move(offers[*found]);
    offers.erase(offers.begin() + static_cast<std::ptrdiff_t>(*found));
    if (offer.expires <= now || !serve) return nullptr;
    ++sending;
    return std::move(offer.bytes);
  }

  // Waits until `fd` is ready for `events`; false on time-out or stop.
  bool wait_for(int fd, short events, std::chrono::milliseconds limit) const {
    pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, static_cast<int>(limit.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) return false;
      return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  bool send_all(int fd, const char* data, std::size_t size) const {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(fd, POLLOUT, options.io_timeout)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void refuse(int fd, int status, std::string_view reason, std::string_view extra = {}) const {
    const std::string body = std::string(reason) + "\n";
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" + std::string(extra) +
                             "Connection: close\r\n\r\n" + body;
    send_all(fd, head.data(), head.size());
  }

  // Reads the request head; nullopt when the peer went away or was too slow.
  // `too_long` is set when the head passes the limit.
  std::optional<std::string> read_head(int fd, bool& too_long) const {
    std::string buffer;
    const auto deadline = Clock::now() + options.head_timeout;
    for (;;) {
      const auto at = buffer.find("\r\n\r\n");
      if (std::min(at, buffer.size()) > kBulkMaxRequestHead) {
        too_long = true;
        return std::nullopt;
      }
      if (at != std::string::npos) return buffer.substr(0, at);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !wait_for(fd, POLLIN, left)) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // False when the peer sent no whole request head.
  bool serve_request(int fd);
  void answer(int fd, const std::string& head);
  void finish_connection(int fd) const;
  void accept_loop();
};

bool BulkServer::State::serve_request(int fd) {
  bool too_long = false;
  const auto head = read_head(fd, too_long);
  if (!head) {
    if (!too_long) return false;
    refuse(fd, 431, "Request Header Fields Too Large");
    return true;
  }
  answer(fd, *head);
  return true;
}

void BulkServer::State::answer(int fd, const std::string& head) {
  const auto request = parse_head(head);
  if (!request) return refuse(fd, 400, "Bad Request");
  if (request->method != "GET") return refuse(fd, 405, "Method Not Allowed", "Allow: GET\r\n");
  // Nothing is ever uploaded here, so no body is read, whatever its size.
  if (request->has_body) return refuse(fd, 413, "Content Too Large");
  // Our own host and port only: a name that resolves here (DNS rebinding) is not us.
  if (request->host != "127.0.0.1:" + std::to_string(port)) return refuse(fd, 421, "Misdirected Request");
  if (request->target.size() != 1 + 2 * kTokenBytes || request->target.front() != '/') {
    return refuse(fd, 404, "Not Found");
  }
  // A token shown by anyone but our page is spent all the same.
  const bool ours = request->origin == options.origin;
  auto bytes = take(std::string_view(request->target).substr(1), ours);
  if (!ours) return refuse(fd, 403, "Forbidden");
  if (!bytes) return refuse(fd, 404, "Not Found");

  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(raw_size(*bytes)) + "\r\nAccess-Control-Allow-Origin: " + options.origin +
                               "\r\nVary: Origin\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                               "Connection: close\r\n\r\n";
  if (send_all(fd, response.data(), response.size())) send_all(fd, raw_data(*bytes), raw_size(*bytes));
  bytes.reset();
  std::lock_guard<std::mutex> guard(lock);
  --sending;
}

void BulkServer::State::finish_connection(int fd) const {
  // Closing with unread input would reset the connection and could cut the
  // reply short at the peer: say we are done, then wait briefly for its end.
  ::shutdown(fd, SHUT_WR);
  const auto limit = std::min<std::chrono::milliseconds>(options.head_timeout, std::chrono::seconds(2));
  const auto deadline = Clock::now() + limit;
  char sink[4096];
  while (Clock::now() < deadline && wait_for(fd, POLLIN, limit)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

void BulkServer::State::accept_loop() {
  // The poll's time-out also drops offers that nobody fetched.
  const int tick = static_cast<int>(std::clamp<std::int64_t>(options.token_lifetime.count(), 10, 1000));
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, tick);
    drop_expired();
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    UniqueFd connection(fd);
    {
      std::lock_guard<std::mutex> guard(lock);
      if (connections >= options.max_connections) continue;  // closed as it goes
      ++connections;
    }
    std::thread([self = shared_from_this(), c = std::move(connection)]() mutable {
      if (self->serve_request(c.get())) self->finish_connection(c.get());
      c.reset();
      std::lock_guard<std::mutex> guard(self->lock);
      --self->connections;
      self->idle.notify_all();
    }).detach();
  }
}

Result<std::unique_ptr<BulkServer>> BulkServer::start(BulkOptions options) {
  auto failed = [] { return fail("The transfer channel cannot start: " + last_os_error()); };
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // Bound to the loopback address only, at a port the system picks; should it
  // pick the reserved one, the next pick cannot be the same while we hold it.
  UniqueFd first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failed();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return failed();
    }
    const std::uint16_t port = ntohs(addr.sin_port);
    if (port == state->options.reserved_port) {
      first = std::move(fd);
      continue;
    }
    if (::listen(fd.get(), 16) != 0) return failed();
    state->listener = std::move(fd);
    state->port = port;
    break;
  }
  if (!state->listener) {
    errno = EADDRINUSE;
    return failed();
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return failed();
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<BulkServer>(new BulkServer(std::move(state)));
}

BulkServer::BulkServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

BulkServer::~BulkServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->idle.wait(guard, [this] { return state_->connections == 0; });
}

std::uint16_t BulkServer::port() const { return state_->port; }

std::string BulkServer::offer(RawBytes bytes) {
  State::Offer offer{new_token(), std::make_shared<const RawBytes>(std::move(bytes)),
                     Clock::now() + state_->options.token_lifetime};
  const std::string url = "http://127.0.0.1:" + std::to_string(state_->port) + "/" + offer.token;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->offers.push_back(std::move(offer));
  return url;
}

bool BulkServer::reached_directly(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return true;
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    g_error_free(error);
    return false;
  }
  const bool direct = proxies[0] != nullptr && std::string_view(proxies[0]) == "direct://";
  g_strfreev(proxies);
  return direct;
}

std::size_t BulkServer::held() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->offers.size() + state_->sending;
}

}  // namespace ovra::shell
