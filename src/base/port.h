#pragma once
// A TCP port as both command lines read it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/facts.h"

namespace ovra {

inline constexpr std::uint16_t DEFAULT_MCP_PORT = facts::DEFAULT_MCP_PORT;

// Decimal with an optional "+", from 1 to 65535; anything else is no port.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace ovra
