/*
 * Serialises JSON compactly by walking the tree itself: strings needing no escaping are appended
 * whole, while other strings and every scalar go through the library's dump, which replaces
 * invalid UTF-8.
 */
#include "base/json_write.h"

#include <string>

namespace ovra {

namespace {

using json = nlohmann::json;

// Audio crosses the automation bridge as Base64 strings of up to 90 MB; they need no
// escaping, so they are copied whole instead of byte by byte.
bool plain_ascii(const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, any byte above 0x7E, quotes and backslashes all need the library's
    // escaping or UTF-8 handling.
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void write(const json& value) {
    switch (value.type()) {
      case json::value_t::object: {
        out_ += '{';
        bool first = true;
        // The default object type is a std::map, so members come out in ascending key order.
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write_string(key, nullptr);
          out_ += ':';
          write(member);
        }
        out_ += '}';
        break;
      }
      case json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : value.get_ref<const json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write(element);
        }
        out_ += ']';
        break;
      }
      case json::value_t::string:
        write_string(value.get_ref<const std::string&>(), &value);
        break;
      default:
        // Numbers, booleans and null are dumped without indentation.
        out_ += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }

 private:
  void write_string(const std::string& text, const json* node) {
    if (plain_ascii(text)) {
      out_ += '"';
      out_ += text;
      out_ += '"';
    } else {
      // String values reuse their own node; keys have none, so one is built from the text.
      out_ += (node ? *node : json(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }

  std::string& out_;
};

}  // namespace

// Appends after whatever out already holds, so a caller can add to a message it is building.
void append_compact_json(std::string& out, const nlohmann::json& value) { CompactWriter(out).write(value); }

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace ovra
