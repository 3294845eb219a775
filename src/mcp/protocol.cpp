/*
 * Routes one parsed JSON-RPC message to the MCP methods and builds the reply objects both
 * transports write. handle_message checks the envelope and returns nothing for notifications and
 * for the client's own responses. It answers ping, initialize and tools/list directly, and gives
 * empty resource and prompt lists. tools_call finds the tool in the catalogue, takes the bridge's
 * call lock, drops the call if its caller has gone, then validates and runs it. read_message
 * parses under a shared byte allowance, so that concurrent callers together parse at most
 * PARSE_BYTES_AT_ONCE bytes.
 */
#include "mcp/protocol.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/facts.h"
#include "base/json_read.h"
#include "mcp/catalog.h"
#include "mcp/tools.h"

namespace ovra::mcp {
namespace {

json response(json id, json result) {
  json out = json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

// The client's protocolVersion is echoed only on an exact match; anything else gets the first
// supported one. For example, "2025-06-18" comes back unchanged, while "2099-01-01" or a missing
// field yields "2025-11-25".
json initialize_result(const json& params) {
  std::string_view version = SUPPORTED_PROTOCOL_VERSIONS.front();
  if (const json* asked = member(params, "protocolVersion"); asked && asked->is_string()) {
    if (const auto found = find_protocol_version(asked->get_ref<const std::string&>())) version = *found;
  }
  json result = json::object();
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["instructions"] = std::string(SERVER_INSTRUCTIONS);
  result["protocolVersion"] = std::string(version);
  result["serverInfo"] = {{"name", std::string(SERVER_NAME)},
                          {"title", std::string(SERVER_TITLE)},
                          {"version", std::string(facts::VERSION)}};
  return result;
}

// A missing name, an unknown tool or non-object arguments are JSON-RPC errors. Failed validation
// and failed tools come back as a normal response holding tool_error, so the client reads them as
// a tool result.
std::optional<json> tools_call(const std::shared_ptr<automation::Bridge>& bridge, const json& id, const json& params,
                               const std::function<bool()>& still_wanted) {
  const json* name = member(params, "name");
  if (!name || !name->is_string()) return error_reply(id, INVALID_PARAMS, "tools/call needs a name");
  const std::string& tool_name = name->get_ref<const std::string&>();
  const json& catalog = load_catalog();
  const ToolDefinition* tool = find_tool(catalog, tool_name);
  if (!tool) return error_reply(id, INVALID_PARAMS, "Unknown tool: " + tool_name);
  json arguments = json::object();
  // Absent or null arguments become an empty object, so validate_arguments still reports any
  // required names that are missing.
  if (const json* given = member(params, "arguments"); given && !given->is_null()) {
    if (!given->is_object()) return error_reply(id, INVALID_PARAMS, "arguments must be an object");
    arguments = *given;
  }
  // Held from before validation until the result is built, the page wait included.
  std::lock_guard<std::mutex> lock(bridge->call_lock());
  // This is checked only once the lock is held, so a call that queued behind another is dropped if
  // its client left meanwhile. An empty still_wanted, the default, lets every call run.
  if (still_wanted && !still_wanted()) return std::nullopt;
  if (const Status valid = validate_arguments(*tool, arguments); !valid) {
    return response(id, tool_error(valid.error()));
  }
  auto result = call_tool(bridge, tool_name, std::move(arguments));
  return response(id, result ? std::move(result).value() : tool_error(result.error()));
}

}  // namespace

json error_reply(json id, std::int64_t code, std::string message) {
  json out = json::object();
  out["error"] = {{"code", code}, {"message", std::move(message)}};
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  return out;
}

json parse_error_reply(const std::string& detail) {
  return error_reply(nullptr, PARSE_ERROR, "Parse error: " + detail);
}

std::optional<std::string_view> find_protocol_version(std::string_view version) {
  for (const auto supported : SUPPORTED_PROTOCOL_VERSIONS) {
    if (supported == version) return supported;
  }
  return std::nullopt;
}

Result<json> read_message(std::string_view text) {
  static std::mutex mutex;
  static std::condition_variable freed;
  static std::size_t parsing = 0;
  // Clamping lets a text larger than the allowance still be parsed once nothing else is: a 40 MiB
  // text counts as 32 MiB, and so waits for every other parse to finish.
  const std::size_t bytes = std::min(text.size(), PARSE_BYTES_AT_ONCE);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // For example, with 20 MiB already being parsed, a 16 MiB message waits here while a 10 MiB
    // one goes ahead.
    freed.wait(lock, [&] { return parsing + bytes <= PARSE_BYTES_AT_ONCE; });
    parsing += bytes;
  }
  auto message = read_json(text, JSON_MAX_DEPTH, MAX_MESSAGE_VALUES, DuplicateNames::refused);
  {
    std::lock_guard<std::mutex> lock(mutex);
    parsing -= bytes;
  }
  // All waiters are woken, since the bytes just freed may fit several smaller messages at once.
  freed.notify_all();
  return message;
}

std::optional<json> handle_message(const std::shared_ptr<automation::Bridge>& bridge, const json& message,
                                   const std::function<bool()>& still_wanted) {
  const json* jsonrpc = member(message, "jsonrpc");
  // A non-object, an empty object, or a wrong or missing "jsonrpc" gets an error reply with a null
  // id.
  if (!message.is_object() || message.empty() || !jsonrpc || !jsonrpc->is_string() ||
      jsonrpc->get_ref<const std::string&>() != "2.0") {
    return error_reply(nullptr, INVALID_REQUEST, "Invalid JSON-RPC 2.0 request");
  }
  const json* id = member(message, "id");
  const json* method = member(message, "method");
  if (!method || !method->is_string()) {
    // A message without a method but with result or error is the client answering us; nothing is
    // sent back.
    if (member(message, "result") || member(message, "error")) return std::nullopt;
    return error_reply(id ? *id : json(nullptr), INVALID_REQUEST, "Invalid request");
  }
  // A notification is never executed, whatever it names.
  if (!id) return std::nullopt;
  // Missing params act as an empty object, so initialize falls back to its default version.
  static const json no_params = json::object();
  const json* given = member(message, "params");
  const json& params = given ? *given : no_params;

  const std::string& name = method->get_ref<const std::string&>();
  if (name == "ping") return response(*id, json::object());
  if (name == "initialize") return response(*id, initialize_result(params));
  if (name == "tools/list") return response(*id, {{"tools", load_catalog()}});
  if (name == "tools/call") return tools_call(bridge, *id, params, still_wanted);
  if (name == "resources/list") return response(*id, {{"resources", json::array()}});
  if (name == "prompts/list") return response(*id, {{"prompts", json::array()}});
  return error_reply(*id, METHOD_NOT_FOUND, "Method not found: " + name);
}

}  // namespace ovra::mcp
