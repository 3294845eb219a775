/*
 * Provides socket helpers for the transport tests: finding a free loopback port, raising the
 * open-file limit, detecting an IPv6 loopback, and Connection, which owns one TCP socket.
 * Connection sends bytes and parses responses out of its own receive buffer. read and
 * closed_by_server share that socket, and bytes received past one response stay buffered for the
 * next read. post builds a request string, and round_trip opens a connection, sends one request
 * and reads one response.
 */
#pragma once
// A raw HTTP/1.1 client on 127.0.0.1 (or [::1]) for the transport tests: it
// writes exactly the bytes it is given, so malformed requests reach the
// server as they are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovra::test {

// A port nobody listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from value-initialisation, so bind lets the system choose a port, which
  // getsockname then reports. A failed socket call also ends in the throw, because bind then fails
  // on -1.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Raises the open-file limit as far as allowed; returns the new soft limit.
inline rlim_t raise_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to the hard limit. The limit is read back afterwards, so the return
  // value is the one in effect, which is still the old soft limit if setrlimit was refused.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Whether this machine has an IPv6 loopback address to listen on.
inline bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Binding port 0 on ::1 checks the address without listening on it.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// Which loopback address a connection goes to.
enum class Loopback { v4, v6 };

struct HttpResponse {
  int status = 0;                              // 0: no response (closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Returns an empty string for an absent header. Names must be given in lower case to match the
  // stored keys. A repeated header keeps only its last value, since parsing overwrites.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port, Loopback to = Loopback::v4) {
    // As ovra-cli's: a local port the system picks for us (perhaps another
    // test's endpoint's) never keeps a listener from binding it.
    const int yes = 1;
    if (to == Loopback::v6) {
      // SOCK_CLOEXEC keeps this socket out of any program the test process execs.
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // errno is read before the later setsockopt can change it, so it belongs to the connect call.
    error_ = connected_ ? 0 : errno;
    // TCP_NODELAY sends each small write at once instead of holding it back to merge with later
    // bytes.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept
      : fd_(other.fd_), connected_(other.connected_), error_(other.error_), buffer_(std::move(other.buffer_)) {
    // Leaves the source holding -1 so that only one destructor closes the descriptor.
    other.fd_ = -1;
  }

  bool connected() const { return connected_; }
  int connect_error() const { return error_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process. Partial sends loop until every byte is out.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response (skipping interim 1xx ones unless asked for them).
  HttpResponse read(std::chrono::milliseconds limit = std::chrono::seconds(10), bool interim = false) {
    // One deadline covers the head, the body and any interim responses that are skipped.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      HttpResponse response;
      const auto head_end = fill_until(
          [&]() -> std::optional<std::size_t> {
            const auto at = buffer_.find("\r\n\r\n");
            return at == std::string::npos ? std::nullopt : std::optional<std::size_t>(at);
          },
          deadline);
      if (!head_end) return {};
      const std::string head = buffer_.substr(0, *head_end);
      // Removes the head and its blank line from the buffer, keeping any later bytes for the body
      // or the next response.
      buffer_.erase(0, *head_end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string status_line = head.substr(0, line_end);
      // In a status line such as "HTTP/1.1 204" the code sits at offsets 9 to 11, so a line
      // shorter than 12 characters yields a response with status 0.
      if (status_line.size() < 12) return {};
      response.status = std::stoi(status_line.substr(9, 3));
      while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only leading spaces are stripped from the value. Trailing spaces stay.
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers[name] = value;
      }
      // A skipped 1xx response is treated as having no body, and the loop parses the next head
      // from the buffer.
      if (response.status < 200 && !interim) continue;
      // The body is framed only by Content-Length. Without that header the body is empty, and
      // chunked encoding is not decoded. stoul throws on a non-numeric length.
      const std::size_t length =
          response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
      if (!fill_until(
              [&]() -> std::optional<std::size_t> {
                return buffer_.size() >= length ? std::optional<std::size_t>(length) : std::nullopt;
              },
              deadline)) {
        return {};
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
      return response;
    }
  }

  // True when the server closed the connection within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    // MSG_PEEK leaves pending data in the socket. A result of 0 (an orderly close) and a negative
    // result (an error) both count as closed. A poll time-out counts as not closed.
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

 private:
  template <class Find>
  std::optional<std::size_t> fill_until(Find find, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Checks the buffer before reading, so data left by an earlier call can satisfy the search
      // without waiting.
      if (auto at = find()) return at;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is recomputed each round, so many small reads together cannot run past
      // the deadline.
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // A closed peer or a receive error ends the search with nothing, the same as a time-out.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  std::string buffer_;
};

// "POST {target} HTTP/1.1" with Host 127.0.0.1:{port}, a JSON body and its length.
inline std::string post(std::uint16_t port, const std::string& body, const std::string& target = "/mcp",
                        const std::string& extra_headers = "") {
  // extra_headers goes in unchanged before Content-Length, so each header in it must end with its
  // own CRLF. The length counts the body's bytes.
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline HttpResponse round_trip(std::uint16_t port, const std::string& request,
                               std::chrono::milliseconds limit = std::chrono::seconds(10), Loopback to = Loopback::v4) {
  Connection connection(port, to);
  // A failed connect or send returns a response with status 0. The connection closes when this
  // function returns.
  if (!connection.connected() || !connection.send(request)) return {};
  return connection.read(limit);
}

}  // namespace ovra::test
