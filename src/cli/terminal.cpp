#include "cli/terminal.h"

#include <cstdio>

#include "base/json_write.h"
#include "base/utf8.h"

namespace ovra::cli {
namespace {

// Valid UTF-8 `text` with each control character written as \u00XX.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    unsigned code;
    if (byte < 0x20 || byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
      code = next;  // U+0080 to U+009F
      ++i;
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
