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
#include "base/sealed_file.h"

namespace ovra::shell {

class App;

// Raw bytes travel as std::string: moved, never copied, on their way through.
using ByteString = std::string;
// Raw replies also come as byte vectors (the file reader's), kept as they are,
// or as a sealed memory file that the page's extension takes as it stands.
using ByteVector = std::vector<std::uint8_t>;
using RawBytes = std::variant<ByteString, ByteVector, SealedFile>;

inline const char* raw_data(const RawBytes& bytes) {
  switch (bytes.index()) {
    case 0:
      return std::get<0>(bytes).data();
    case 1:
      return reinterpret_cast<const char*>(std::get<1>(bytes).data());
    default:
      return reinterpret_cast<const char*>(std::get<2>(bytes).data());
  }
}
inline std::size_t raw_size(const RawBytes& bytes) {
  switch (bytes.index()) {
    case 0:
      return std::get<0>(bytes).size();
    case 1:
      return std::get<1>(bytes).size();
    default:
      return std::get<2>(bytes).size();
  }
}

// Bytes that live elsewhere (an upload's mapped memory file), kept alive by
// `owner` and never copied on their way to the command.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> view;
};
// A raw call body: bytes of its own, or shared ones.
using CallBody = std::variant<ByteString, SharedBytes>;

// A JSON reply already written out, sent as it stands (its member order kept).
struct JsonText {
  std::string text;
};

struct CommandReply {
  std::variant<nlohmann::json, RawBytes, JsonText> value;
  static CommandReply json(nlohmann::json v) { return {std::move(v)}; }
  static CommandReply bytes(ByteString b) { return {RawBytes(std::move(b))}; }
  static CommandReply bytes(ByteVector b) { return {RawBytes(std::move(b))}; }
  static CommandReply bytes(SealedFile f) { return {RawBytes(std::move(f))}; }
  static CommandReply json_text(std::string text) { return {JsonText{std::move(text)}}; }
  bool is_bytes() const { return std::holds_alternative<RawBytes>(value); }
};

class CommandCall {
 public:
  CommandCall(std::string name, bool raw, CallBody body, std::vector<std::pair<std::string, std::string>> headers,
              App* app = nullptr);

  const std::string& name() const { return name_; }
  // True when the page sent a raw byte body instead of JSON arguments.
  bool is_raw() const { return raw_; }
  // The raw body; empty for a JSON call. A handler may move it out. Shared
  // bytes are copied into it on first use: a handler that only reads the
  // body takes bytes() instead.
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
  ByteString body_;
  std::optional<SharedBytes> shared_;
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
