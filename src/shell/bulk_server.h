#pragma once
// The loopback side channel for large raw replies. WebKit moves a custom-scheme
// body in 8 KiB messages, each costing a memory mapping in two processes; a
// plain HTTP body goes through the network process in large pieces and arrives
// several times faster. So a large reply is offered here under a single-use
// token, the command's answer names http://127.0.0.1:{port}/{token}, and the
// page fetches it once.
//
// Only that one GET is served: the listener is bound to 127.0.0.1, a token is
// 128 random bits, taken by the first request that names it and dropped when
// nobody asks for it in time, and the request must come from our page's
// origin to our own host and port. No request body is ever read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/facts.h"
#include "base/result.h"
#include "shell/commands.h"

namespace ovra::shell {

struct BulkOptions {
  // The only Origin answered (the page's; CORS lets the page read the body).
  std::string origin = facts::PAGE_ORIGIN;
  // An offer that nobody has fetched by then is dropped.
  std::chrono::milliseconds token_lifetime{30000};
  // A connection that has not sent its whole request head by then is closed.
  // Short: the page sends its head as it connects, and a slot held by a
  // silent peer is one the page cannot use.
  std::chrono::milliseconds head_timeout{1000};
  // A reply that makes no progress for this long is abandoned.
  std::chrono::milliseconds io_timeout{30000};
  // A port the listener must never take (the agent port).
  std::uint16_t reserved_port = 0;
  // Connections served at once; more are closed at once.
  std::size_t max_connections = 8;
};

// The largest request head read (request line and headers).
inline constexpr std::size_t BULK_MAX_REQUEST_HEAD = 8192;

// What the channel does with one request head: refuse it (`status` not 0),
// or look up `token`, which is spent even when the request is not from our
// page and then refused.
struct BulkVerdict {
  int status = 0;
  std::string_view reason;
  std::string_view extra;  // further header lines of a refusal
  std::string token;
  bool from_page = false;
};
BulkVerdict bulk_verdict(std::string_view head, std::uint16_t port, std::string_view origin);

class BulkServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. The failure is "The
  // transfer channel cannot start: {os error}".
  static Result<std::unique_ptr<BulkServer>> start(BulkOptions options = {});
  ~BulkServer();  // stops accepting, ends the connections and joins the threads
  BulkServer(const BulkServer&) = delete;
  BulkServer& operator=(const BulkServer&) = delete;

  std::uint16_t port() const;
  // Holds `bytes` for one GET and returns the address the page fetches.
  // Callable from any thread.
  std::string offer(RawBytes bytes);
  // The bytes offered under `token`, taken back while nobody has fetched
  // them: the page could not reach the channel and asks for them the slower
  // way. Nothing once fetched, expired or unknown.
  std::optional<RawBytes> withdraw(std::string_view token);
  // Offers not yet fetched plus replies still being sent.
  std::size_t held() const;
  // False when the system's proxy settings would send a request for `url`
  // somewhere else than straight to it, as WebKit would then do too.
  static bool reached_directly(const std::string& url);

  struct State;

 private:
  explicit BulkServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ovra::shell
