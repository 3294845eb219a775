#pragma once
// The page's named commands: a registry from name to handler, the call as the
// handler sees it, and the argument decoding every handler shares. The
// transport (scheme.cpp) decides where a handler runs and turns its Result
// into the page's answer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "shell/transfer/body.h"

namespace ovra::shell {

class App;

// A JSON reply already written out, sent as it stands (its member order kept).
struct JsonText {
  std::string text;
};

// A file the page's extension writes into, handed to it under `id`; the
// page's answer is {"write": id} once the extension holds it. `refused` runs
// on the main thread when it cannot be handed over.
struct FileForPage {
  std::shared_ptr<UniqueFd> fd;
  std::string id;
  std::function<void()> refused;
};

struct CommandReply {
  std::variant<nlohmann::json, Body, JsonText, FileForPage> value;
  static CommandReply json(nlohmann::json v) { return {std::move(v)}; }
  static CommandReply bytes(Body b) { return {std::move(b)}; }
  static CommandReply json_text(std::string text) { return {JsonText{std::move(text)}}; }
  static CommandReply file_for_page(UniqueFd fd, std::string id, std::function<void()> refused) {
    return {FileForPage{std::make_shared<UniqueFd>(std::move(fd)), std::move(id), std::move(refused)}};
  }
  // The raw reply's bytes; null for a JSON reply.
  const Body* raw() const { return std::get_if<Body>(&value); }
};

class CommandCall {
 public:
  CommandCall(std::string name, bool raw, Body body, std::vector<std::pair<std::string, std::string>> headers,
              App* app = nullptr);

  const std::string& name() const { return name_; }
  // True when the page sent a raw byte body instead of JSON arguments.
  bool is_raw() const { return raw_; }
  // The raw body; empty for a JSON call. A handler may move it out. Bytes
  // the call does not own (a sealed mapping) are copied into it on first use:
  // a handler that only reads the body takes bytes() instead.
  ByteString& body();
  const ByteString& body() const { return const_cast<CommandCall*>(this)->body(); }
  // The raw body as it arrived, with no copy.
  std::span<const std::uint8_t> bytes() const;
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The window's application; null in unit tests.
  App* app() const { return app_; }

  // The JSON arguments: an object, or the reason there is none.
  const Result<nlohmann::json>& args() const;

 private:
  std::string name_;
  bool raw_;
  Body body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  App* app_;
  mutable std::optional<Result<nlohmann::json>> args_;
};

using CommandHandler = std::function<Result<CommandReply>(CommandCall&)>;

enum class RunOn {
  main_thread,    // answered before the transport returns; must never block
  blocking_pool,  // a thread of the blocking pool; the answer comes back on the main thread
};

class CommandRegistry {
 public:
  struct Entry {
    RunOn run_on;
    CommandHandler handler;
  };
  void add(std::string name, RunOn run_on, CommandHandler handler);
  // Exact, case-sensitive match.
  const Entry* find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The shell's own failure texts.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// Argument decoding: a missing key or a value of the wrong JSON type fails
// with invalid_args_text.
Result<std::string> arg_string(const CommandCall& call, std::string_view key);
Result<bool> arg_bool(const CommandCall& call, std::string_view key);
Result<std::uint64_t> arg_u64(const CommandCall& call, std::string_view key);
// Any JSON value, null included, as long as the key is there.
Result<nlohmann::json> arg_value(const CommandCall& call, std::string_view key);

}  // namespace ovra::shell
