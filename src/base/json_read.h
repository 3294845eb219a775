#pragma once
// The one way native code reads JSON text from outside: no byte-order mark,
// strict UTF-8, bounded nesting without deep recursion, no exceptions.
// Number kinds are kept as written: a plain unsigned integer is
// number_unsigned, "-3" number_integer, "1000.0", "1e3" number_float.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace ovra {

inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Values one MCP message may create, on either end of a connection. Tool
// arguments and results are small; without a bound a 16 MiB text of tiny
// values would take half a gigabyte to hold.
inline constexpr std::size_t MAX_MESSAGE_VALUES = 1 << 18;

// An object that names a member twice: read with the last value, or refused
// where a reader that keeps the first (a gateway, a log) must not see another
// message than the one acted on.
enum class DuplicateNames { last_wins, refused };

// The failure text is a short technical description; callers that have a
// message of their own for bad input use that instead. `max_values` bounds
// the values (containers, keys' values and scalars) one text may create, and
// with them the memory it takes: a small value costs far more than its text.
Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH,
                                 std::size_t max_values = SIZE_MAX,
                                 DuplicateNames duplicates = DuplicateNames::last_wins);

// The member `key` of an object; null when `value` is no object or has none.
const nlohmann::json* member(const nlohmann::json& value, const char* key);

}  // namespace ovra
