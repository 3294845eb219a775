/*
 * Builds a command call from the page's request and decodes its named arguments into typed values,
 * turning each decoding failure into the shared invalid-args text. A JSON call parses its body
 * once, in the constructor, and keeps only the parsed result, while a raw call keeps its body and
 * gets an empty object from args(). Each arg_ function goes through lookup, which checks, in
 * order, that the arguments parsed, that they form an object and that the key is there, before the
 * function checks the value's type. The registry maps exact names to a handler and the thread it
 * runs on.
 */
#include "shell/commands.h"

#include "base/json_read.h"

namespace ovra::shell {
namespace {

// ASCII only: any other byte, including each byte of a UTF-8 letter, comes back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a decoder says it found, in the words users see.
std::string describe(const nlohmann::json& v) {
  // Scalars are named with their value, so 3 gives "integer `3`" and "a" gives "string \"a\"" with
  // dump's quotes; arrays and objects are named only by kind, so a large argument never ends up in
  // the message.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<const nlohmann::json*> lookup(const CommandCall& call, std::string_view key) {
  const auto& args = call.args();
  // A body that failed to parse fails every key asked for with the parser's own error text.
  if (!args.ok()) return fail(invalid_args_text(call.name(), key, args.error()));
  if (!args->is_object()) {
    return fail(invalid_args_text(call.name(), key, "invalid type: " + describe(*args) + ", expected a map"));
  }
  const auto it = args->find(key);
  if (it == args->end()) {
    return fail(
        invalid_args_text(call.name(), key, "command " + call.name() + " missing required key " + std::string(key)));
  }
  // Points into the call's cached arguments, so it stays valid only while the call lives.
  return &*it;
}

Failure wrong_type(const CommandCall& call, std::string_view key, const nlohmann::json& v, std::string_view expected) {
  return fail(
      invalid_args_text(call.name(), key, "invalid type: " + describe(v) + ", expected " + std::string(expected)));
}

}  // namespace

CommandCall::CommandCall(std::string name, bool raw, Body body,
                         std::vector<std::pair<std::string, std::string>> headers, App* app)
    : name_(std::move(name)), raw_(raw), body_(std::move(body)), headers_(std::move(headers)), app_(app) {
  if (!raw_) {
    // JSON arguments: keep only the parsed form.
    const std::string_view text(body_.data(), body_.size());
    // An empty body stands for no arguments, so it decodes as an empty object and only a missing
    // key can then fail; a parse failure is kept and reported by each later lookup.
    args_.emplace(text.empty() ? Result<nlohmann::json>(nlohmann::json::object()) : read_json(text));
    // Drops the text once parsed, so a JSON call's body() and bytes() are empty.
    body_ = Body();
  }
}

ByteString& CommandCall::body() {
  // Turns the body into an owned string once; later calls return that same string, so a handler
  // that moved it out sees what is left.
  if (body_.owned_string() == nullptr) body_ = Body(body_.take_string());
  return *body_.owned_string();
}

std::span<const std::uint8_t> CommandCall::bytes() const { return body_.bytes(); }

std::optional<std::string_view> CommandCall::header(std::string_view name) const {
  // First match wins; a later header with the same name is never returned.
  for (const auto& [k, v] : headers_) {
    if (same_ignoring_case(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

const Result<nlohmann::json>& CommandCall::args() const {
  // Only a raw call reaches here with nothing set; args_ is mutable so this const method can fill
  // it.
  if (!args_) args_.emplace(nlohmann::json::object());  // a raw call has no named arguments
  return *args_;
}

void CommandRegistry::add(std::string name, RunOn run_on, CommandHandler handler) {
  // A second add under the same name replaces the earlier entry.
  entries_.insert_or_assign(std::move(name), Entry{run_on, std::move(handler)});
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  // The transparent std::less<> lets a string_view be looked up without building a string.
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Result<std::string> arg_string(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v.ok()) return v.failure();
  if (!(*v)->is_string()) return wrong_type(call, key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<bool> arg_bool(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v.ok()) return v.failure();
  if (!(*v)->is_boolean()) return wrong_type(call, key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::uint64_t> arg_u64(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v.ok()) return v.failure();
  const auto& value = **v;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values returned above, so a parsed integer here is negative: -1 gives "invalid value:
  // integer `-1`, expected u64", while 1.5 falls through to "invalid type: floating point `1.5`".
  if (value.is_number_integer()) {
    return fail(invalid_args_text(call.name(), key, "invalid value: integer `" + value.dump() + "`, expected u64"));
  }
  return wrong_type(call, key, value, "u64");
}

Result<nlohmann::json> arg_value(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v.ok()) return v.failure();
  // Returns a copy of the value, null included.
  return **v;
}

}  // namespace ovra::shell
