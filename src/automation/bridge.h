#pragma once
// The native half of the link between the MCP server and the live editor page:
// the state both transports and the page share, and `run_tool`, which hands a
// call to the page and waits for its `automation_reply`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "base/result.h"

namespace ovra::automation {

using json = nlohmann::json;

// Shipped limits of one page call.
inline constexpr std::chrono::milliseconds READY_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{180'000};

// The main window's web view as the bridge sees it.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Queues the script for evaluation on the main thread and returns at once;
  // the failure text is the shell's description of why it could not be handed
  // over. What the script does in the page is never reported back.
  virtual Status evaluate_script(std::string script) = 0;
};

// The shell's application handle.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window labelled "main" with its web view, or null when there is none.
  virtual std::shared_ptr<PageWindow> main_window() = 0;
  // Asks the event loop to end with `code`; fails when that cannot be delivered.
  virtual Status request_exit(int code) = 0;
};

// What the HTTP transport reports of itself: a listener that ended by itself
// is not running, and says why.
struct HttpStatus {
  bool running = false;
  std::optional<std::string> error;
};

// The HTTP transport (mcp/http.h) as the bridge and the page commands see it;
// its listener, last error and lock live with it.
class HttpEndpoint {
 public:
  virtual ~HttpEndpoint() = default;
  // On or off, idempotent both ways.
  virtual Status set_enabled(bool enabled) = 0;
  virtual HttpStatus status() const = 0;
};

// The file service and the FFmpeg probe, as the native tools use them. The
// program sets them up; the bridge fills in any it leaves out with one that
// answers with a clear failure.
struct NativeFileServices {
  // Reads a sound or project file with a fresh grant set that is thrown away.
  std::function<Result<std::vector<std::uint8_t>>(const std::string& path)> read_sound_bytes;
  // Writes an agent's WAV copy; returns the byte count.
  std::function<Result<std::uint64_t>(const std::string& path, std::vector<std::uint8_t> bytes, bool overwrite)>
      write_automation_wav;
  // The path checks of that write, run before the page is asked for the WAV.
  std::function<Status(const std::string& path, bool overwrite)> check_automation_wav_path;
  // The FfmpegInfo object: licence, path, replaceable, version.
  std::function<Result<json>()> probe_ffmpeg;
};

struct BridgeOptions {
  std::chrono::milliseconds ready_timeout = READY_TIMEOUT;
  std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT;
  NativeFileServices services;
  // The running executable for `automation_info`; empty means /proc/self/exe.
  std::string exe_path;
};

// What `run_tool` gives back for a page command that succeeded.
struct ToolOutput {
  json value;  // null when the page sent none
};

class Bridge {
 public:
  Bridge(std::uint16_t port, bool stdio, BridgeOptions options = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const { return port_; }
  bool stdio() const { return stdio_; }
  const BridgeOptions& options() const { return options_; }

  // Set once by the setup hook; later attempts are ignored.
  void set_app(std::shared_ptr<AppHandle> app);
  std::shared_ptr<AppHandle> app() const;

  // Hands one call to the page and waits for its reply; after a time-out the
  // page is told to serve its next call without waiting for this one. Never
  // call it on the main thread: the reply arrives there.
  Result<ToolOutput> run_tool(std::string_view name, json arguments);

  // Page commands (main thread); each takes only its own lock, briefly.
  void automation_ready();
  void automation_reply(std::uint64_t id, json reply);

  // The page's process ended and the page is being loaded again (main
  // thread): every call waiting on the page fails at once with `text`, and
  // later calls wait until the new page reports ready.
  void page_stopped(const std::string& text);

  // Makes tool calls from both transports run one at a time.
  std::mutex& call_lock() { return call_lock_; }

  // The HTTP transport, made by `make` on first use; every later call gets
  // that same one.
  std::shared_ptr<HttpEndpoint> http_endpoint(const std::function<std::shared_ptr<HttpEndpoint>()>& make);
  // Null until it is made.
  std::shared_ptr<HttpEndpoint> http_endpoint() const;

  // The id the next page call will take.
  std::uint64_t next_id() const { return next_id_.load(); }

 private:
  struct ReplySlot;

  const std::uint16_t port_;
  const bool stdio_;
  const BridgeOptions options_;

  mutable std::mutex app_mutex_;
  std::shared_ptr<AppHandle> app_;

  std::atomic<std::uint64_t> next_id_{1};

  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_;
  // How many pages have stopped; changed under the pending-reply lock, so a
  // call that saw a page ready enters `pending_` only while that page lives.
  std::atomic<std::uint64_t> pages_stopped_{0};

  mutable std::mutex http_mutex_;
  std::shared_ptr<HttpEndpoint> http_;

  std::mutex ready_mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;

  std::mutex call_lock_;
};

// "window.<automation object>.run({id}, {name}, {args})" with the name as a
// JSON string and the arguments as compact JSON with ascending keys.
std::string automation_script(std::uint64_t id, std::string_view name, const json& arguments);

// "window.<automation object>.abandon({id})": the page's queue stops waiting
// for a call whose time-out has answered it.
std::string abandon_script(std::uint64_t id);

// Reads an AutomationReply: success with its value, or the failure text.
Result<ToolOutput> map_reply(const json& reply);

// "180s", "0.25s": how a time limit is written in the time-out message.
std::string seconds_text(std::chrono::milliseconds limit);

}  // namespace ovra::automation
