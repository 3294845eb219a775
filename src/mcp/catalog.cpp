/*
 * Keeps an embedded JSON tool catalogue, finds a tool in it by name, and checks a call's arguments
 * against that tool's inputSchema. The checks cover required names, unknown names, declared type,
 * enum membership and numeric range. load_catalog parses once and falls back to an empty array,
 * for which find_tool finds no tool. validate_arguments stops at the first problem and returns its
 * text.
 */
#include "mcp/catalog.h"

#include <cmath>

#include "base/embedded.h"
#include "base/json_read.h"

namespace ovra::mcp {
namespace {

using json = nlohmann::json;

bool written_as_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// A property with no string type, or one not listed here, refuses every value. "integer" accepts
// any whole finite number, so 16.0 passes the type test even though enum_equal keeps it apart from
// 16.
bool type_matches(const json& property, const json& value) {
  const auto type = property.find("type");
  if (type == property.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "boolean") return value.is_boolean();
  if (name == "string") return value.is_string();
  if (name == "number") return value.is_number();
  if (name == "integer") {
    if (!value.is_number()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

// JSON equality that keeps how numbers were written apart: 16 never equals 16.0.
bool enum_equal(const json& element, const json& value) {
  // Integers are compared by sign first. Two negative values are then compared as int64 and two
  // non-negative ones as uint64, so large unsigned values never wrap.
  if (element.is_number() && value.is_number()) {
    if (written_as_integer(element) != written_as_integer(value)) return false;
    if (!written_as_integer(value)) return element.get<double>() == value.get<double>();
    const bool e_neg = element.is_number_integer() && !element.is_number_unsigned() && element.get<std::int64_t>() < 0;
    const bool v_neg = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (e_neg != v_neg) return false;
    return e_neg ? element.get<std::int64_t>() == value.get<std::int64_t>()
                 : element.get<std::uint64_t>() == value.get<std::uint64_t>();
  }
  // A number never equals a non-number; all other pairs use nlohmann's own equality.
  if (element.is_number() || value.is_number()) return false;
  return element == value;
}

}  // namespace

const json& load_catalog() {
  // Parsed on first call only; static initialisation happens once even across threads.
  static const json catalog = [] {
    auto parsed = read_json(embedded::tool_catalog);
    return parsed ? std::move(parsed).value() : json::array();
  }();
  return catalog;
}

// Entries that are not objects are skipped, and the first name that matches wins. The pointer
// refers into the catalogue passed in.
const ToolDefinition* find_tool(const json& catalog, std::string_view name) {
  if (!catalog.is_array()) return nullptr;
  for (const auto& entry : catalog) {
    if (!entry.is_object()) continue;
    const auto n = entry.find("name");
    if (n != entry.end() && n->is_string() && n->get_ref<const std::string&>() == name) return &entry;
  }
  return nullptr;
}

Status validate_arguments(const ToolDefinition& tool, const json& arguments) {
  static const json empty_object = json::object();
  const json& schema = tool.contains("inputSchema") ? tool["inputSchema"] : empty_object;
  const json& properties = schema.contains("properties") ? schema["properties"] : empty_object;
  // Required names are checked before the object test. A non-object fails on its first required
  // name, and with none required it passes.
  if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const auto& name : *required) {
      if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>())) {
        return fail(name.get<std::string>() + " is required");
      }
    }
  }
  if (!arguments.is_object()) return {};
  // nlohmann objects iterate in ascending byte order of their keys.
  for (const auto& [name, value] : arguments.items()) {
    // A schema without properties makes every given argument unknown.
    const auto property = properties.find(name);
    if (property == properties.end()) return fail("Unknown argument: " + name);
    if (!type_matches(*property, value)) return fail("Invalid type for " + name);
    if (const auto values = property->find("enum"); values != property->end() && values->is_array()) {
      bool found = false;
      for (const auto& element : *values) found = found || enum_equal(element, value);
      if (!found) return fail("Invalid value for " + name);
    }
    if (value.is_number()) {
      // Bounds are compared as doubles and apply to every numeric argument, whatever its declared
      // type.
      const double v = value.get<double>();
      const auto min = property->find("minimum");
      const auto max = property->find("maximum");
      if ((min != property->end() && min->is_number() && v < min->get<double>()) ||
          (max != property->end() && max->is_number() && v > max->get<double>())) {
        return fail(name + " is out of range");
      }
    }
  }
  return {};
}

}  // namespace ovra::mcp
