#pragma once
// The one way native code writes JSON for others to read.
#include <nlohmann/json.hpp>
#include <string>

namespace ovra {

// Compact JSON, object members in ascending key order; invalid UTF-8 in a
// string is replaced rather than thrown on.
std::string compact_json(const nlohmann::json& value);
void append_compact_json(std::string& out, const nlohmann::json& value);

}  // namespace ovra
