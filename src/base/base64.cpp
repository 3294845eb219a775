/*
 * Encodes bytes to padded Base64 and decodes it strictly back, using a 256-entry reverse table
 * built at compile time. Decoding sizes its output from the length and padding first, then fills
 * it quad by quad and fails with a character position on any bad input.
 */
#include "base/base64.h"

#include <array>

namespace ovra {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, so padding anywhere but the end fails
// as a bad character.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto DECODE = decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The output is sized and filled with '=' up front, so a short tail only overwrites its digits:
  // bytes 0x4D 0x61 give v = 0x4D6100, digits 19, 22, 4, and "TWE=".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = ALPHABET[(v >> 6) & 63];
    out[o++] = ALPHABET[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    if (rest == 2) out[o] = ALPHABET[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("Invalid Base64: the length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  std::size_t padding = 0;
  // Only the last two characters are looked at; any earlier '=' is caught by the loop below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - padding;
  // "TWE=" has length 4 and padding 1, giving 4/4*3 - 1 = 2 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
  const auto digit = [&](std::size_t i) -> std::int32_t { return DECODE[static_cast<unsigned char>(text[i])]; };
  // Scans from the quad's start to the first character that is not a digit and reports that
  // position.
  const auto bad = [&](std::size_t quad) {
    std::size_t at = quad;
    while (at < body && digit(at) >= 0) ++at;
    return fail("Invalid Base64: unexpected character at position " + std::to_string(at));
  };
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const std::int32_t a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
    // The OR is negative exactly when one of the four is -1.
    if ((a | b | c | d) < 0) return bad(i);
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (padding > 0) {
    // With two pads the third digit is taken as zero and only one byte is produced.
    const std::int32_t a = digit(i), b = digit(i + 1), c = padding == 1 ? digit(i + 2) : 0;
    if ((a | b | c) < 0) return bad(i);
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6));
    // Bits below the last byte must be zero, or no encoder wrote this text.
    if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0)) {
      return fail("Invalid Base64: non-zero bits before the padding at position " + std::to_string(body - 1));
    }
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (padding == 1) out[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace ovra
