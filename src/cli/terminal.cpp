#include "cli/terminal.h"

#include <cstdio>

#include "base/json_write.h"
#include "base/utf8.h"

namespace ovra::cli {
namespace {

// Valid UTF-8 `text` with each control character written as \uXXXX.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
    unsigned code;
    if (byte < 0x20 || byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
      code = next;  // U+0080 to U+009F
      ++i;
    } else if (byte == 0xE2 &&
               ((next == 0x80 && third >= 0xAA && third <= 0xAE) || (next == 0x81 && third >= 0xA6 && third <= 0xA9))) {
      // The bidirectional embeddings, overrides and isolates (U+202A to
      // U+202E, U+2066 to U+2069) reorder the rest of the line as shown.
      code = 0x2000u | (next & 0x3Fu) << 6 | (third & 0x3Fu);
      i += 2;
    } else {
      out += text[i];
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    out += escaped;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escape_controls(lossy_utf8(text)); }

// The writer escapes the C0 controls itself and never writes invalid UTF-8;
// outside strings JSON holds no control character, and inside them \u00XX
// is the same character.
std::string printable_json(const nlohmann::json& value) { return escape_controls(compact_json(value)); }

}  // namespace ovra::cli
