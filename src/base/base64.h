#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding) for audio crossing the
// bridge: strict on decoding, so damaged text is reported, never guessed at.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ovra {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Fails with the offending position for a character outside the alphabet,
// misplaced padding or a length that is not a multiple of four.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ovra
