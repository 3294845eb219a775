#include "shell/bulk_server.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/random.h"
#include "net/head.h"
#include "net/listener.h"
#include "net/socket_owner.h"

namespace ovra::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t TOKEN_BYTES = 16;

std::string new_token() { return random_hex(TOKEN_BYTES); }

// Compares every byte whatever the first difference, so that the time taken
// says nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct BulkServer::State : std::enable_shared_from_this<BulkServer::State> {
  struct Offer {
    std::string token;
    std::shared_ptr<RawBytes> bytes;  // shared only once taken for sending
    Clock::time_point expires;
  };

  BulkOptions options;
  std::shared_ptr<net::Listener> listener;
  std::uint16_t port = 0;

  mutable std::mutex lock;
  std::vector<Offer> offers;
  std::size_t sending = 0;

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

  bool send_all(int fd, const char* data, std::size_t size) const {
    return net::send_all(fd, {data, size}, options.io_timeout, listener->stop_fd());
  }

  void refuse(int fd, int status, std::string_view reason, std::string_view extra = {}) const {
    const std::string body = std::string(reason) + "\n";
    const std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nCache-Control: no-store\r\n" + std::string(extra) + "Connection: close\r\n\r\n" + body;
    send_all(fd, head.data(), head.size());
  }

  // False when the peer sent no whole request head.
  bool serve_request(int fd);
  void answer(int fd, const std::string& head);
  void finish_connection(int fd) const;
};

bool BulkServer::State::serve_request(int fd) {
  const auto head = net::read_head(*listener, fd, {BULK_MAX_REQUEST_HEAD, options.head_timeout, net::MAX_HEAD_FIELDS});
  if (const auto* error = std::get_if<net::HeadError>(&head)) {
    if (*error != net::HeadError::too_large) return false;
    refuse(fd, 431, "Request Header Fields Too Large");
    return true;
  }
  answer(fd, std::get<std::string>(head));
  return true;
}

namespace {

BulkVerdict refusal(int status, std::string_view reason, std::string_view extra = {}) {
  BulkVerdict verdict;
  verdict.status = status;
  verdict.reason = reason;
  verdict.extra = extra;
  return verdict;
}

}  // namespace

BulkVerdict bulk_verdict(std::string_view head, std::uint16_t port, std::string_view origin) {
  const auto parsed = net::parse_head(head);
  const auto* request = std::get_if<net::RequestHead>(&parsed);
  if (!request) return refusal(400, "Bad Request");
  const auto hosts = request->values("host");
  const auto origins = request->values("origin");
  if (hosts.size() > 1 || origins.size() > 1) return refusal(400, "Bad Request");  // twice: ambiguous
  if (request->method != "GET") return refusal(405, "Method Not Allowed", "Allow: GET\r\n");
  // Nothing is ever uploaded here, so no body is read, whatever its size.
  for (const auto& length : request->values("content-length")) {
    if (length != "0") return refusal(413, "Content Too Large");
  }
  if (!request->values("transfer-encoding").empty()) return refusal(413, "Content Too Large");
  // Our own host and port only: a name that resolves here (DNS rebinding) is not us.
  if (hosts.empty() || hosts[0] != "127.0.0.1:" + std::to_string(port)) return refusal(421, "Misdirected Request");
  if (request->target.size() != 1 + 2 * TOKEN_BYTES || request->target.front() != '/') return refusal(404, "Not Found");
  BulkVerdict fetch;
  fetch.token = request->target.substr(1);
  fetch.from_page = !origins.empty() && origins[0] == origin;
  return fetch;
}

void BulkServer::State::answer(int fd, const std::string& head) {
  const BulkVerdict verdict = bulk_verdict(head, port, options.origin);
  if (verdict.status != 0) return refuse(fd, verdict.status, verdict.reason, verdict.extra);
  // A token shown by anyone but our page is spent all the same.
  const bool ours = verdict.from_page;
  auto bytes = take(verdict.token, ours);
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
  const auto limit = std::min<std::chrono::milliseconds>(options.head_timeout, std::chrono::seconds(2));
  net::drain_before_close(fd, limit, listener->stop_fd(), 4096);
}

Result<std::unique_ptr<BulkServer>> BulkServer::start(BulkOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  net::ListenerOptions listen;
  listen.reserved_port = state->options.reserved_port;
  listen.limits.backlog = 16;
  listen.limits.max_connections = state->options.max_connections;
  listen.nonblocking_connections = true;
  // The accept loop's wake-ups also drop offers that nobody fetched.
  listen.tick = std::chrono::milliseconds(std::clamp<std::int64_t>(state->options.token_lifetime.count(), 10, 1000));
  net::ListenerHooks hooks;
  // The server outlives every connection: its destructor waits for them.
  State* raw = state.get();
  hooks.serve = [raw](net::Listener&, int fd) {
    if (raw->serve_request(fd)) raw->finish_connection(fd);
  };
  hooks.on_tick = [raw] { raw->drop_expired(); };
  // Another user's program never takes a slot or sees a token.
  hooks.accept_peer = [](int fd) { return net::admit_own_user(fd, "Forbidden\n"); };
  auto started = net::Listener::start(listen, std::move(hooks));
  if (!started) return fail("The transfer channel cannot start: " + started.error());
  state->listener = std::move(started).value();
  state->port = state->listener->port();
  return std::unique_ptr<BulkServer>(new BulkServer(std::move(state)));
}

BulkServer::BulkServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

BulkServer::~BulkServer() {
  state_->listener->stop();
  state_->listener->wait_idle();
}

std::uint16_t BulkServer::port() const { return state_->port; }

std::string BulkServer::offer(RawBytes bytes) {
  State::Offer offer{new_token(), std::make_shared<RawBytes>(std::move(bytes)),
                     Clock::now() + state_->options.token_lifetime};
  const std::string url = "http://127.0.0.1:" + std::to_string(state_->port) + "/" + offer.token;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->offers.push_back(std::move(offer));
  return url;
}

bool BulkServer::reached_directly(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return true;
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) return false;
  return proxies[0] != nullptr && std::string_view(proxies[0]) == "direct://";
}

std::optional<RawBytes> BulkServer::withdraw(std::string_view token) {
  std::shared_ptr<RawBytes> bytes;  // given back outside the lock when expired
  const auto now = Clock::now();
  bool live = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (auto it = state_->offers.begin(); it != state_->offers.end(); ++it) {
      if (same_secret(it->token, token)) {
        live = it->expires > now;
        bytes = std::move(it->bytes);
        state_->offers.erase(it);
        break;
      }
    }
  }
  if (!bytes || !live) return std::nullopt;
  return std::move(*bytes);
}

std::size_t BulkServer::held() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->offers.size() + state_->sending;
}

}  // namespace ovra::shell
