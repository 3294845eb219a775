#pragma once
// MCP over loopback HTTP: one JSON-RPC message per POST to /mcp (or /),
// answered in the response body. No event stream, no session, no batches.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "automation/bridge.h"
#include "base/result.h"

namespace ovra::mcp {

// The largest request body accepted.
inline constexpr std::size_t MAX_MCP_BODY = 16 * 1024 * 1024;

// The listener's backlog.
inline constexpr int MCP_LISTEN_BACKLOG = 128;

// Time limits of the transport's connections (the embedded server's own
// defaults); tests shorten them.
struct HttpTimeouts {
  std::chrono::milliseconds read{5'000};
  std::chrono::milliseconds write{5'000};
  std::chrono::milliseconds keep_alive{5'000};
};

// Gives the bridge its HTTP transport with these limits; a bridge that has one
// already keeps it. Without this, the first set_http makes one with the
// defaults.
void attach_http(const std::shared_ptr<automation::Bridge>& bridge, HttpTimeouts timeouts);

// Turns the transport on (bound to 127.0.0.1 at the bridge's port) or off;
// idempotent both ways. Off stops accepting at once, answers the requests in
// flight, closes idle connections and frees the port before it returns.
// The failure is "Port {port} is unavailable: {e}".
Status set_http(const std::shared_ptr<automation::Bridge>& bridge, bool enabled);

}  // namespace ovra::mcp
