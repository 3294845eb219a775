#pragma once
// The editor's loopback MCP endpoint as a client sees it: one JSON-RPC
// message per POST, one connection per message.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace ovra::cli {

using json = nlohmann::json;

inline constexpr const char* PROTOCOL_VERSION = "2025-11-25";

// "http://127.0.0.1:{port}/mcp"
std::string endpoint_url(std::uint16_t port);

// What one POST came back with. `refused`: nobody listens on the port.
struct Answer {
  bool refused = false;
  int status = 0;
  std::string body;
};

// Posts `message` to the endpoint and reads the whole answer, within `limit`.
Result<Answer> post_message(std::uint16_t port, const json& message, std::chrono::milliseconds limit);

// Whether the program at the other end of a connected loopback socket may be
// talked to: only one of our own user, since any user may listen on a
// loopback port and would otherwise receive our calls and our files' paths.
Status check_endpoint_owner(int fd, std::uint16_t port);

// initialize and notifications/initialized; succeeds only when the server
// says it is Ovra Sound. `refused` is set when nobody listens at all.
struct Verification {
  bool refused = false;
};
Result<Verification> verify_endpoint(std::uint16_t port);

// tools/call on a verified endpoint: the MCP result, or the failure's text.
// `tool_failed` is set when the result itself reports an error.
struct CallOutcome {
  json result;
  bool tool_failed = false;
};
Result<CallOutcome> call_tool(std::uint16_t port, const std::string& tool, const json& arguments);

}  // namespace ovra::cli
