#pragma once
// MCP over loopback HTTP: one JSON-RPC message per POST to /mcp (or /),
// answered in the response body. No event stream, no session, no batches.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/bridge.h"
#include "base/result.h"

namespace ovra::mcp {

// The largest request body accepted.
inline constexpr std::size_t MAX_MCP_BODY = 16 * 1024 * 1024;

// Added to the start-up failure when the port is another user's.
inline constexpr const char* ANOTHER_USERS_PORT = "another user's program holds it";

// The listener's backlog.
inline constexpr int MCP_LISTEN_BACKLOG = 128;

// Connections served at once; more are answered 503 and closed.
inline constexpr std::size_t MCP_MAX_CONNECTIONS = 1024;

// What the endpoint answers a request it will not handle.
struct HttpRefusal {
  int status;
  const char* text;
};

// The parts of a request head the endpoint's policy reads; null: absent.
struct RequestLine {
  const std::string* host;
  // Every Origin value, in order.
  std::vector<std::string_view> origins;
  std::string_view target;
  std::string_view method;
};

// Host, Origin, path and method, in that order, before any body is read.
std::optional<HttpRefusal> check_mcp_request(const RequestLine& request, std::uint16_t port);

// Time limits of the transport's connections; tests shorten them.
struct HttpTimeouts {
  // For a whole request head, and for each wait for more of a body.
  std::chrono::milliseconds read{5'000};
  std::chrono::milliseconds write{5'000};
  std::chrono::milliseconds keep_alive{5'000};
};

// Gives the bridge its HTTP transport with these limits; a bridge that has one
// already keeps it. Without this, the first set_http makes one with the
// defaults. The agent_control tool switches only a transport the bridge has.
void attach_http(const std::shared_ptr<automation::Bridge>& bridge, HttpTimeouts timeouts);

// Turns the transport on (bound to 127.0.0.1, and [::1] where the machine has
// it, at the bridge's port) or off;
// idempotent both ways. Off stops accepting at once, answers the requests in
// flight, closes idle connections and frees the port before it returns.
// The failure is "Port {port} is unavailable: {e}", followed by
// "; {ANOTHER_USERS_PORT}" when a program of another user listens there.
Status set_http(const std::shared_ptr<automation::Bridge>& bridge, bool enabled);

}  // namespace ovra::mcp
