#include "mcp/http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

#include "base/ascii.h"
#include "base/facts.h"
#include "base/json_write.h"
#include "mcp/protocol.h"
#include "net/body.h"
#include "net/head.h"
#include "net/listener.h"
#include "net/socket_owner.h"

namespace ovra::mcp {
namespace {

// The accepted authorities: the loopback names the endpoint listens on, with
// its port, as a client writes them.
std::array<std::string, 3> mcp_hosts(std::uint16_t port) {
  std::array<std::string, 3> hosts = {"127.0.0.1:", "localhost:", "[::1]:"};
  for (auto& host : hosts) host += std::to_string(port);
  return hosts;
}

bool is_mcp_host(std::string_view value, const std::array<std::string, 3>& hosts) {
  return std::find(hosts.begin(), hosts.end(), value) != hosts.end();
}

}  // namespace

std::optional<HttpRefusal> check_mcp_request(const RequestLine& req, std::uint16_t port) {
  const auto hosts = mcp_hosts(port);
  const std::string* host = req.host;
  if (!host || !is_mcp_host(*host, hosts)) return HttpRefusal{403, "Forbidden host"};
  // Of two Origin headers, a browser's could be either.
  if (req.origins.size() > 1) return HttpRefusal{403, "Forbidden origin"};
  if (!req.origins.empty()) {
    const std::string_view value = req.origins.front();
    constexpr std::string_view scheme = "http://";
    if (value.substr(0, scheme.size()) != scheme || !is_mcp_host(value.substr(scheme.size()), hosts)) {
      return HttpRefusal{403, "Forbidden origin"};
    }
  }
  const std::string_view path = req.target.substr(0, req.target.find('?'));
  if (path != "/" && path != facts::MCP_PATH) {
    static const std::string elsewhere = "Ovra Sound's MCP endpoint is " + std::string(facts::MCP_PATH);
    return HttpRefusal{404, elsewhere.c_str()};
  }
  if (req.method != "POST") return HttpRefusal{405, "POST JSON-RPC messages to /mcp"};
  return std::nullopt;
}

namespace {

using automation::Bridge;

constexpr const char* TEXT_TYPE = "text/plain; charset=UTF-8";

// Requests one connection serves before it is closed; only to bound how long a
// single connection lives, not a limit anyone should meet.
constexpr std::size_t REQUESTS_PER_CONNECTION = 10'000;

// Request bodies held at once over all connections: four of the largest.
// Tool calls run one at a time, so more would only queue in memory.
constexpr std::size_t BODY_BYTES_HELD = 4 * MAX_MCP_BODY;

// Bytes of each body that need no room among those: a request this small is
// read at once however many large ones are held, and the connection limit
// bounds what such bodies hold together.
constexpr std::size_t OWN_BODY_BYTES = 16 * 1024;

// What a connection turned away at the connection limit reads.
constexpr std::string_view BUSY_REPLY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\nToo many connections\n";

// When connections or the room for large bodies run short, those who have
// sent slowest make room: a connection that has waited this long for a
// request head (or its next one), and a body that has come at less than the
// floor below over the last one or two such spans (our own holds not
// counted). Any local client sends far faster; at that pace the largest body
// would miss its deadline anyway.
constexpr std::chrono::milliseconds SLOW_SENDER{1'000};
constexpr net::SlowBodies SLOW_BODIES{SLOW_SENDER, 64 * 1024};
static_assert(std::chrono::seconds(MAX_MCP_BODY / SLOW_BODIES.bytes_per_second) > net::BODY_DEADLINE);
constexpr std::string_view SLOW_HEAD_REPLY =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\nThe request head came too slowly";
constexpr std::string_view SLOW_BODY_REPLY =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\nThe request body came too slowly";

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

struct Reply {
  int status = 200;
  std::string body;
  const char* type = TEXT_TYPE;  // null: no body type (an empty 202)
  // The connection ends after this reply; the client is told so, lest it
  // send its next request into a closing socket.
  bool close = false;
  // An answer to HEAD: its head alone, or the body would be read as the next
  // answer.
  bool head_only = false;
};

Reply text_reply(int status, std::string text, bool close = false) {
  return {status, std::move(text), TEXT_TYPE, close};
}

std::string format_reply(const Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (reply.type) out += std::string("Content-Type: ") + reply.type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.status == 405) out += "Allow: POST\r\n";
  if (reply.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!reply.head_only) out += reply.body;
  return out;
}

// Whether any of the comma-separated tokens of that header is `token`.
bool has_token(const net::RequestHead& head, std::string_view name, std::string_view token) {
  for (std::string_view value : head.values(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

// HTTP/1.1 keeps the connection unless told not to; HTTP/1.0 only when asked.
bool keeps_connection(const net::RequestHead& head) {
  if (has_token(head, "connection", "close")) return false;
  return head.version == "HTTP/1.1" || has_token(head, "connection", "keep-alive");
}

// False once the client has closed its side or reset the connection: nobody
// would read the answer. Bytes it sent meanwhile (a next request) say it is
// still there.
bool client_still_there(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return true;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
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
      : bridge_(std::move(bridge)), port_(port), timeouts_(timeouts) {}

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
  // Connections are served with the listener that accepted them: the first
  // may be accepted before `listener_` is set.
  void serve_connection(net::Listener& listener, int fd);
  // Nothing when the connection ended before a whole head arrived.
  std::optional<Reply> serve_request(net::Listener& listener, int fd, std::string& buffered);
  // The rest of a request whose head parsed.
  std::optional<Reply> serve_head(net::Listener& listener, int fd, const net::RequestHead& head, std::string& buffered);
  Reply answer(int fd, std::string_view body);

  const std::weak_ptr<Bridge> bridge_;
  const std::uint16_t port_;
  const HttpTimeouts timeouts_;
  std::shared_ptr<net::Listener> listener_;
  net::BodyBudget bodies_{BODY_BYTES_HELD, SLOW_BODIES};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

Result<std::shared_ptr<HttpServer>> HttpServer::start(const std::shared_ptr<Bridge>& bridge, HttpTimeouts timeouts) {
  const std::uint16_t port = bridge->port();
  auto server = std::make_shared<HttpServer>(bridge, port, timeouts);
  net::ListenerOptions listen;
  listen.port = port;
  listen.limits.backlog = MCP_LISTEN_BACKLOG;
  listen.limits.max_connections = MCP_MAX_CONNECTIONS;
  listen.limits.busy_reply = BUSY_REPLY;
  listen.limits.slow_head = SLOW_SENDER;
  listen.limits.slow_body_rate = SLOW_BODIES.bytes_per_second;
  listen.limits.slow_head_reply = SLOW_HEAD_REPLY;
  listen.limits.slow_body_reply = SLOW_BODY_REPLY;
  listen.nonblocking_connections = true;
  listen.no_delay = true;
  // Clients that reach "localhost" at ::1 first must find us there too.
  listen.ipv6_loopback = true;
  net::ListenerHooks hooks;
  // A connection keeps the server alive while it is served; the listener
  // itself holds no reference, so the server goes when the transport drops it.
  hooks.serve = [weak = std::weak_ptr<HttpServer>(server)](net::Listener& listener, int fd) {
    if (const auto self = weak.lock()) self->serve_connection(listener, fd);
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

std::optional<Reply> HttpServer::serve_request(net::Listener& listener, int fd, std::string& buffered) {
  // Turning the transport off ends a head still arriving; once the head is
  // in, the request is read to its end and answered.
  const auto raw = net::read_head(listener, fd, {net::MAX_HEAD_BYTES, timeouts_.read, net::MAX_HEAD_FIELDS}, &buffered);
  if (const auto* error = std::get_if<net::HeadError>(&raw)) {
    if (*error == net::HeadError::too_large) return text_reply(431, "Request header fields too large", true);
    if (*error == net::HeadError::malformed) return text_reply(400, "Malformed request head", true);
    return std::nullopt;
  }
  const auto parsed = net::parse_head(std::get<std::string>(raw));
  const auto* head = std::get_if<net::RequestHead>(&parsed);
  if (!head) return text_reply(400, "Malformed request head", true);
  auto reply = serve_head(listener, fd, *head, buffered);
  if (reply) reply->head_only = head->method == "HEAD";
  return reply;
}

std::optional<Reply> HttpServer::serve_head(net::Listener& listener, int fd, const net::RequestHead& head,
                                            std::string& buffered) {
  const auto framing = net::body_framing(head);
  if (framing.refusal != 0) return text_reply(framing.refusal, std::string(framing.reason), true);
  const bool keep = keeps_connection(head);
  const auto first = [&](std::string_view name) -> std::optional<std::string> {
    const auto values = head.values(name);
    return values.empty() ? std::nullopt : std::optional<std::string>(values.front());
  };
  const auto host = first("host");
  // An unread body would be taken for the next request.
  const bool has_body = framing.kind == net::BodyFraming::Kind::chunked ||
                        (framing.kind == net::BodyFraming::Kind::length && framing.length != 0);
  if (const auto refusal =
          check_mcp_request({host ? &*host : nullptr, head.values("origin"), head.target, head.method}, port_)) {
    return text_reply(refusal->status, refusal->text, has_body || !keep);
  }
  const auto too_large = [] { return text_reply(413, "Request too large", true); };
  if (framing.kind == net::BodyFraming::Kind::length && framing.length > MAX_MCP_BODY) return too_large();
  // Refusals went out before this: only a request we will read is invited.
  if (has_token(head, "expect", "100-continue") && buffered.empty() &&
      !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", timeouts_.write, -1)) {
    return std::nullopt;
  }
  auto body = net::read_body(fd, framing, buffered,
                             {.max_bytes = MAX_MCP_BODY,
                              .idle = timeouts_.read,
                              .budget = &bodies_,
                              .own_bytes = OWN_BODY_BYTES,
                              .listener = &listener},
                             -1);
  if (const auto* error = std::get_if<net::BodyError>(&body)) {
    switch (*error) {
      case net::BodyError::malformed:
        return text_reply(400, "Malformed chunked body", true);
      case net::BodyError::late:
        return text_reply(408, "The request body came too slowly", true);
      case net::BodyError::busy:
        return text_reply(503, "Too many large requests at once", true);
      case net::BodyError::too_large:
      case net::BodyError::ended:
        break;
    }
    return too_large();
  }
  // The body keeps its share of the budget until it has been answered.
  Reply reply = answer(fd, std::get<net::Body>(body).bytes.view());
  // Turned off meanwhile (perhaps by this very request): answered, then closed.
  reply.close = reply.close || !keep || listener.stopping();
  return reply;
}

Reply HttpServer::answer(int fd, std::string_view body) {
  const auto bridge = bridge_.lock();
  if (!bridge) return text_reply(503, "Ovra Sound is closing");
  std::optional<json> reply;
  {
    auto message = read_message(body);
    reply = message ? handle_message(bridge, *message, [fd] { return client_still_there(fd); })
                    : std::optional<json>(parse_error_reply(message.error()));
  }
  if (!reply) return {202, {}, nullptr, false};
  return {200, compact_json(*reply), "application/json", false};
}

void HttpServer::serve_connection(net::Listener& listener, int fd) {
  std::string buffered;
  bool linger = false;
  for (std::size_t count = 1; count <= REQUESTS_PER_CONNECTION; ++count) {
    // An idle kept connection waits for its next head.
    listener.awaiting_request(fd);
    if (buffered.empty() && listener.wait_for(fd, POLLIN, timeouts_.keep_alive) != Ready::yes) break;
    if (listener.stopping()) break;
    auto reply = serve_request(listener, fd, buffered);
    if (!reply) break;
    if (count == REQUESTS_PER_CONNECTION) reply->close = true;
    if (!send_all(fd, format_reply(*reply), timeouts_.write, -1) || reply->close) {
      linger = reply->close;
      break;
    }
  }
  // Let the client read the refusal before unread input makes the close a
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
