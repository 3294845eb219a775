#pragma once
// The MCP server's protocol layer: both transports hand every parsed message
// to `handle_message` and write whatever it returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "automation/bridge.h"
#include "base/facts.h"
#include "base/json_read.h"
#include "base/result.h"

namespace ovra::mcp {

using json = nlohmann::json;

// The first is the default answer of `initialize`.
inline constexpr std::array<std::string_view, 4> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};

inline constexpr std::string_view SERVER_INSTRUCTIONS =
    "Ovra Sound tools edit the live sound editor. Read guide and get_state first. Times are seconds. "
    "Open and New add tabs; save_sound writes a WAV copy and preserves GUI save handles and dirty state. "
    "Never discard unsaved work.";

inline constexpr std::string_view SERVER_NAME = "ovrasound";
inline constexpr std::string_view SERVER_TITLE = facts::PRODUCT_NAME;

inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;

// Message text being parsed at once by both transports together; a message
// waits until its bytes fit, so a few large ones are parsed at a time.
inline constexpr std::size_t PARSE_BYTES_AT_ONCE = 32 * 1024 * 1024;

// Parses one line or body with the bounds above and MAX_MESSAGE_VALUES; a
// member name given twice in one object, at any depth, is a parse error, so
// no reader of the message can take it for another one.
Result<json> read_message(std::string_view text);

// One response, or nothing for notifications and responses from the client.
// Blocks for as long as a tool call runs; never fails otherwise. A tool call
// that waits its turn is dropped, with no response, when `still_wanted` says
// its caller has gone by then; once it runs it finishes.
std::optional<json> handle_message(const std::shared_ptr<automation::Bridge>& bridge, const json& message,
                                   const std::function<bool()>& still_wanted = {});

// {"error":{"code","message"},"id","jsonrpc":"2.0"}
json error_reply(json id, std::int64_t code, std::string message);

// The transports' answer to a line or body that is not one JSON value.
json parse_error_reply(const std::string& detail);

// Exact match only.
std::optional<std::string_view> find_protocol_version(std::string_view version);

}  // namespace ovra::mcp
