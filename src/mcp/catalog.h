#pragma once
// The embedded tool catalogue (agent/tools.json) and the argument check every
// tools/call passes before anything runs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace ovra::mcp {

using ToolDefinition = nlohmann::json;

// Parses the embedded text on each call; it is fixed at build time.
const nlohmann::json& load_catalog();

// The first object entry whose `name` equals `name` byte for byte.
const ToolDefinition* find_tool(const nlohmann::json& catalog, std::string_view name);

// First failure wins: required names (catalogue order), then each argument in
// ascending byte order of its name: known, type, enum, range.
Status validate_arguments(const ToolDefinition& tool, const nlohmann::json& arguments);

}  // namespace ovra::mcp
