#pragma once
// Execution of one validated tools/call, as the tool table
// (agent/tool-table.json) routes it: to the native handler it names (the
// tools answered natively and the file work around three page commands), or
// forwarded to the page. Every outcome becomes an MCP ToolResult.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "automation/bridge.h"
#include "base/facts.h"
#include "base/result.h"

namespace ovra::mcp {

using json = nlohmann::json;

// The largest file open_sound and import_sound read, and the largest WAV
// save_sound writes.
inline constexpr std::uint64_t MAX_AUTOMATION_AUDIO = facts::MAX_AUTOMATION_AUDIO;
// The page's text for a sound that decodes to more than an agent may add.
inline constexpr const char* AUTOMATION_SAMPLE_LIMIT_ERROR =
    "Automation sounds are limited to 128 MiB of decoded samples";

// One tool call as its native handler receives it.
struct NativeCall {
  const std::shared_ptr<automation::Bridge>& bridge;
  // The page command the table gives the tool, empty when it names none.
  std::string_view page_command;
  const json& arguments;
};
using NativeHandler = Result<json> (*)(const NativeCall& call);

// A tool's route from the table: its native handler, or null when the page
// runs it, and the page command it reaches.
struct ToolRoute {
  std::string_view tool;
  NativeHandler handler;
  std::string_view page_command;
};

// Runs under the bridge's tool-call lock; the failure text becomes tool_error.
Result<json> call_tool(const std::shared_ptr<automation::Bridge>& bridge, const std::string& name, json arguments);

// {"content":[{"text": compact JSON of the object, "type":"text"}]}
json tool_success(const json& value);

// {"content":[{"text": message, "type":"text"}],"isError":true}
json tool_error(const std::string& message);

// The agent's absolute `path` argument.
Result<std::string> path_argument(const json& arguments);

std::string no_wav_error();

}  // namespace ovra::mcp
