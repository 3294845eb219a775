#pragma once
// MCP over loopback HTTP: one JSON-RPC message per POST to /mcp (or /),
// answered in the response body. No event stream, no session, no batches.
#include <cstddef>
#include <memory>
#include <string>

#include "automation/bridge.h"
#include "lib/result.h"

namespace ovra::mcp {

// The largest request body accepted.
inline constexpr std::size_t MAX_MCP_BODY = 16 * 1024 * 1024;

// The listener's backlog.
inline constexpr int MCP_LISTEN_BACKLOG = 128;

// Turns the transport on (bound to 127.0.0.1 at the bridge's port) or off;
// idempotent both ways. Off stops accepting at once, answers the requests in
// flight, closes idle connections and frees the port before it returns.
// The failure is "Port {port} is unavailable: {e}".
Status set_http(const std::shared_ptr<automation::Bridge>& bridge, bool enabled);

}  // namespace ovra::mcp
