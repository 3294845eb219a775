#pragma once
// What ovra-cli prints of what an endpoint sent: the endpoint may be anyone's
// program, and a control character in its text could retitle or clear the
// user's terminal, or fake a line of our own.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ovra::cli {

// The text with every control character (C0, DEL, C1, and the bidirectional
// controls U+202A-U+202E and U+2066-U+2069) written as \uXXXX and each
// invalid UTF-8 sequence as U+FFFD.
std::string printable(std::string_view text);

// The value as compact JSON with DEL, the C1 and the bidirectional controls
// escaped too, which JSON writers leave as they are: the same value, safe on
// a terminal.
std::string printable_json(const nlohmann::json& value);

}  // namespace ovra::cli
