#include "mcp/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "mcp/protocol.h"
#include "net/listener.h"
#include "net/socket_owner.h"

namespace ovra::mcp {
namespace {

// The accepted authorities: "127.0.0.1:{port}" and "localhost:{port}".
std::array<std::string, 2> mcp_hosts(std::uint16_t port) {
  std::array<std::string, 2> hosts = {"127.0.0.1:", "localhost:"};
  for (auto& host : hosts) host += std::to_string(port);
  return hosts;
}

}  // namespace

std::optional<HttpRefusal> check_mcp_request(const RequestLine& req, std::uint16_t port) {
  const auto hosts = mcp_hosts(port);
  const std::string* host = req.host;
  if (!host || (*host != hosts[0] && *host != hosts[1])) return HttpRefusal{403, "Forbidden host"};
  if (const std::string* origin = req.origin) {
    const std::string_view value = *origin;
    constexpr std::string_view scheme = "http://";
    if (value.substr(0, scheme.size()) != scheme ||
        (value.substr(scheme.size()) != hosts[0] && value.substr(scheme.size()) != hosts[1])) {
      return HttpRefusal{403, "Forbidden origin"};
    }
  }
  const std::string_view path = req.target.substr(0, req.target.find('?'));
  if (path != "/" && path != "/mcp") return HttpRefusal{404, "Ovra Sound's MCP endpoint is /mcp"};
  if (req.method != "POST") return HttpRefusal{405, "POST JSON-RPC messages to /mcp"};
  return std::nullopt;
}

DeclaredLength declared_length(const std::string* text) {
  if (!text) return {};
  if (text->empty() || text->size() > 19) return {std::nullopt, true};
  std::uint64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return {std::nullopt, true};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return {value, false};
}

namespace {

using automation::Bridge;

constexpr const char* TEXT_TYPE = "text/plain; charset=UTF-8";

// Requests one connection serves before it is closed; only to bound how long a
// single connection lives, not a limit anyone should meet.
constexpr std::size_t REQUESTS_PER_CONNECTION = 10'000;

using net::poll_timeout;

// What one request on a connection found out, for the connection loop.
struct RequestState {
  bool seen = false;         // our handlers ran, so the request was well formed
  bool close_after = false;  // body left unread or not readable
  bool bad_framing = false;  // a transfer encoding the server cannot read
};

thread_local RequestState* current_request = nullptr;

// The connection as httplib reads and writes it. While a request's head is
// still arriving, turning the transport off aborts the read; once the head is
// in, the request is finished and answered.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int wake_fd, const HttpTimeouts& timeouts)
      : fd_(fd), wake_fd_(wake_fd), timeouts_(timeouts) {}

  void begin_head() { in_head_ = true; }
  void end_head() { in_head_ = false; }
  bool has_buffered() const { return offset_ < filled_; }

  bool is_readable() const override { return has_buffered() || wait(POLLIN, timeouts_.read) > 0; }
  bool is_writable() const override { return wait(POLLOUT, std::chrono::milliseconds(0)) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (has_buffered()) return take(ptr, size);
    if (wait(POLLIN, timeouts_.read) <= 0) return -1;
    if (size >= sizeof buffer_) return receive(ptr, size);
    const ssize_t n = receive(buffer_, sizeof buffer_);
    if (n <= 0) return n;
    offset_ = 0;
    filled_ = static_cast<std::size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (wait(POLLOUT, timeouts_.write) <= 0) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // > 0 ready, 0 timed out, < 0 failed or aborted by the transport turning off.
  int wait(short events, std::chrono::milliseconds limit) const {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = in_head_ ? 2 : 1;
    for (;;) {
      const int n = ::poll(fds, count, poll_timeout(limit));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n;
      if (count == 2 && fds[1].revents != 0) return -1;
      return 1;
    }
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t take(char* ptr, size_t size) {
    const std::size_t n = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_ + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  template <class Query>
  void address(Query query, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (query(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  const int fd_;
  const int wake_fd_;
  const HttpTimeouts timeouts_;
  bool in_head_ = false;
  char buffer_[4096];
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

void text_response(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, TEXT_TYPE);
}

// The connection ends after this response; the client is told so, lest it
// send its next request into a closing socket.
void close_after_response(httplib::Response& res) {
  current_request->close_after = true;
  res.set_header("Connection", "close");
}

// The first header of that name, ignoring ASCII case.
const std::string* first_header(const httplib::Request& req, const char* name) {
  const auto found = req.headers.find(name);
  return found == req.headers.end() ? nullptr : &found->second;
}

std::optional<HttpRefusal> check_request(const httplib::Request& req, std::uint16_t port) {
  return check_mcp_request({first_header(req, "Host"), first_header(req, "Origin"), req.target, req.method}, port);
}

void refuse(httplib::Response& res, const HttpRefusal& refusal, const httplib::Request& req) {
  text_response(res, refusal.status, refusal.text);
  if (refusal.status == 405) res.set_header("Allow", "POST");
  // An unread body would be taken for the next request.
  const std::string* length = first_header(req, "Content-Length");
  if (first_header(req, "Transfer-Encoding") || (length && *length != "0")) close_after_response(res);
}

DeclaredLength declared_length(const httplib::Request& req) {
  return mcp::declared_length(first_header(req, "Content-Length"));
}

bool body_refused_unread(const httplib::Request& req) {
  const auto length = declared_length(req);
  return current_request->bad_framing || length.bad || (length.value && *length.value > MAX_MCP_BODY);
}

// Says so when the port is held by a program of another user, which neither
// we nor our user can stop.
std::string unavailable_text(std::uint16_t port, const std::string& why) {
  std::string text = "Port " + std::to_string(port) + " is unavailable: " + why;
  const auto owner = net::listener_uid(port);
  if (owner.ok() && owner->has_value() && **owner != ::geteuid()) text += "; " + std::string(ANOTHER_USERS_PORT);
  return text;
}

// One running listener and the connections it accepted.
class HttpServer final : public std::enable_shared_from_this<HttpServer> {
 public:
  static Result<std::shared_ptr<HttpServer>> start(const std::shared_ptr<Bridge>& bridge, HttpTimeouts timeouts);

  HttpServer(std::weak_ptr<Bridge> bridge, std::uint16_t port, HttpTimeouts timeouts)
      : bridge_(std::move(bridge)), port_(port), timeouts_(timeouts) {
    install_handlers();
  }

  ~HttpServer() { stop(); }

  // Stops accepting at once and closes the listening socket before returning;
  // requests in flight are still answered, idle connections are closed.
  void stop() {
    if (listener_) listener_->stop();
  }

  // Why the listener ended by itself, or nothing while it serves.
  std::optional<std::string> failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
  }

 private:
  // Gives our connection loop httplib's request processing.
  class Protocol final : public httplib::Server {
   public:
    using httplib::Server::process_request;
  };

  bool stopping() const { return listener_->stopping(); }
  void install_handlers();
  void serve_connection(int fd);
  bool wait_for_request(int fd, const ConnectionStream& stream) const;
  void handle_http_request(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

  const std::weak_ptr<Bridge> bridge_;
  const std::uint16_t port_;
  const HttpTimeouts timeouts_;
  Protocol protocol_;
  std::shared_ptr<net::Listener> listener_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

Result<std::shared_ptr<HttpServer>> HttpServer::start(const std::shared_ptr<Bridge>& bridge, HttpTimeouts timeouts) {
  const std::uint16_t port = bridge->port();
  auto server = std::make_shared<HttpServer>(bridge, port, timeouts);
  net::ListenerOptions listen;
  listen.port = port;
  listen.limits.backlog = MCP_LISTEN_BACKLOG;
  listen.no_delay = true;
  net::ListenerHooks hooks;
  // A connection keeps the server alive while it is served; the listener
  // itself holds no reference, so the server goes when the transport drops it.
  hooks.serve = [weak = std::weak_ptr<HttpServer>(server)](net::Listener&, int fd) {
    if (const auto self = weak.lock()) self->serve_connection(fd);
  };
  hooks.on_failure = [raw = server.get()](const std::string& why) {
    std::lock_guard<std::mutex> lock(raw->failure_mutex_);
    raw->failure_ = "The HTTP listener stopped: " + why;
  };
  // Any local user can reach a loopback port; only ours may drive the editor.
  hooks.accept_peer = [](int fd) { return net::admit_own_user(fd, "Forbidden user"); };
  auto started = net::Listener::start(listen, std::move(hooks));
  if (!started) return fail(unavailable_text(port, started.error()));
  server->listener_ = std::move(started).value();
  return server;
}

void HttpServer::install_handlers() {
  protocol_.set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
  protocol_.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeouts_.keep_alive).count());
  // Refusals go out before the client is invited to send its body.
  protocol_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    current_request->seen = true;
    if (const auto refusal = check_request(req, port_)) {
      refuse(res, *refusal, req);
      return refusal->status;
    }
    if (body_refused_unread(req)) {
      text_response(res, 413, "Request too large");
      close_after_response(res);
      return 413;
    }
    return 100;
  });
  protocol_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    current_request->seen = true;
    if (const auto refusal = check_request(req, port_)) {
      refuse(res, *refusal, req);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  protocol_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle_http_request(req, res, reader); });
}

void HttpServer::handle_http_request(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
  const auto too_large = [&] {
    text_response(res, 413, "Request too large");
    close_after_response(res);
  };
  if (body_refused_unread(req)) return too_large();
  std::string body;
  if (const auto length = declared_length(req).value) body.reserve(static_cast<std::size_t>(*length));
  // The cap is hard: nothing beyond it is ever buffered.
  bool over = false;
  const bool complete = reader([&](const char* data, std::size_t size) {
    if (size > MAX_MCP_BODY - body.size()) {
      over = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (!complete || over) return too_large();

  const auto bridge = bridge_.lock();
  if (!bridge) return text_response(res, 503, "Ovra Sound is closing");
  auto message = read_json(body);
  body = std::string();
  const std::optional<json> reply =
      message ? handle_message(bridge, *message) : std::optional<json>(parse_error_reply(message.error()));
  // Turned off meanwhile (perhaps by this very request): answered, then closed.
  if (stopping()) res.set_header("Connection", "close");
  if (!reply) {
    res.status = 202;
    return;
  }
  res.status = 200;
  res.set_content(compact_json(*reply), "application/json");
}

bool HttpServer::wait_for_request(int fd, const ConnectionStream& stream) const {
  if (stream.has_buffered()) return !stopping();
  return listener_->wait_for(fd, POLLIN, timeouts_.keep_alive) > 0 && !stopping();
}

void HttpServer::serve_connection(int fd) {
  ConnectionStream stream(fd, listener_->stop_fd(), timeouts_);
  bool linger = false;
  for (std::size_t count = 1; count <= REQUESTS_PER_CONNECTION; ++count) {
    if (!wait_for_request(fd, stream)) break;
    RequestState state;
    current_request = &state;
    stream.begin_head();
    bool closed = false;
    const bool written =
        protocol_.process_request(stream, count == REQUESTS_PER_CONNECTION, closed, [&](httplib::Request& req) {
          stream.end_head();
          // The body is read as it is: no form or multipart parsing, no decoding,
          // no byte ranges of the answer.
          req.headers.erase("Content-Type");
          req.headers.erase("Content-Encoding");
          req.headers.erase("Range");
          req.ranges.clear();
          if (const std::string* te = first_header(req, "Transfer-Encoding")) {
            if (te->size() != 7 || strncasecmp(te->c_str(), "chunked", 7) != 0) state.bad_framing = true;
          } else if (!first_header(req, "Content-Length")) {
            req.set_header("Content-Length", "0");  // HTTP/1.1: no framing means no body
          }
        });
    current_request = nullptr;
    linger = state.close_after;
    if (!written || closed || !state.seen || state.close_after || stopping()) break;
  }
  // Let the client read the refusal before the unread body makes the close a
  // reset.
  if (linger) net::drain_before_close(fd, std::chrono::seconds(1), -1, 16384);
}

// The transport's state: the running listener and why the last start failed.
class HttpTransport final : public automation::HttpEndpoint {
 public:
  HttpTransport(std::weak_ptr<Bridge> bridge, HttpTimeouts timeouts)
      : bridge_(std::move(bridge)), timeouts_(timeouts) {}

  ~HttpTransport() override {
    if (server_) server_->stop();
  }

  Status set_enabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled) {
      if (auto server = std::move(server_)) {
        server_.reset();
        server->stop();
      }
      last_error_.reset();
      return {};
    }
    if (server_ && !server_->failure()) return {};
    if (auto ended = std::move(server_)) {
      server_.reset();
      ended->stop();  // ended by itself: start afresh
    }
    const auto bridge = bridge_.lock();
    if (!bridge) return fail("Ovra Sound is closing");
    auto started = HttpServer::start(bridge, timeouts_);
    if (!started) {
      last_error_ = started.error();
      return started.failure();
    }
    server_ = std::move(started).value();
    last_error_.reset();
    return {};
  }

  automation::HttpStatus status() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto failure = server_ ? server_->failure() : std::nullopt;
    return {server_ && !failure, failure ? failure : last_error_};
  }

 private:
  const std::weak_ptr<Bridge> bridge_;
  const HttpTimeouts timeouts_;
  mutable std::mutex mutex_;
  std::shared_ptr<HttpServer> server_;
  std::optional<std::string> last_error_;
};

std::shared_ptr<automation::HttpEndpoint> endpoint_of(const std::shared_ptr<Bridge>& bridge, HttpTimeouts timeouts) {
  return bridge->http_endpoint([&] { return std::make_shared<HttpTransport>(bridge, timeouts); });
}

}  // namespace

void attach_http(const std::shared_ptr<Bridge>& bridge, HttpTimeouts timeouts) { endpoint_of(bridge, timeouts); }

Status set_http(const std::shared_ptr<Bridge>& bridge, bool enabled) {
  return endpoint_of(bridge, {})->set_enabled(enabled);
}

}  // namespace ovra::mcp
