/*
 * Runs one validated tool call: call_tool finds the tool's route in TOOL_ROUTES and either runs
 * the native handler it names or forwards the call to the page through the bridge's run_tool.
 * open_or_import and save_sound put file work around a page command. open_or_import checks and
 * reads a local audio file and hands it to the page as base64. save_sound checks the target path
 * first, then has the page export and writes the decoded WAV itself. Every success goes through
 * tool_success, so the agent always gets one compact JSON text item.
 */
#include "mcp/tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/embedded.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "mcp/tool_routes.h"

namespace ovra::mcp {
namespace {

using automation::Bridge;

json text_content(std::string text) { return json::array({{{"text", std::move(text)}, {"type", "text"}}}); }

std::string too_large_text() {
  return std::string("Automation audio inputs are limited to ") + facts::MAX_AUTOMATION_AUDIO_TEXT + ".";
}

// Reads the file an agent names for open_sound or import_sound: its size and
// kind are tested before anything is read, since a FIFO or a device would
// block or never end.
Result<std::vector<std::uint8_t>> read_automation_audio(const Bridge& bridge, const std::string& path) {
  // stat follows the path before any read, so the kind and size tests apply to the file itself and
  // no read starts on a FIFO or device.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail("Automation audio inputs must be regular files.");
  if (static_cast<std::uint64_t>(info.st_size) > MAX_AUTOMATION_AUDIO) {
    return fail(too_large_text());
  }
  // The size check is repeated after the read because the limit holds only for what was measured.
  auto bytes = bridge.options().services.read_sound_bytes(path);
  if (!bytes) return bytes.failure();
  // The file may have grown since it was measured.
  if (bytes->size() > MAX_AUTOMATION_AUDIO) return fail(too_large_text());
  return bytes;
}

// Unwraps the page's answer: a failure passes through as is, and any value is wrapped by
// tool_success.
Result<json> forward(const std::shared_ptr<Bridge>& bridge, std::string_view command, json arguments) {
  auto output = bridge->run_tool(command, std::move(arguments));
  if (!output) return output.failure();
  return tool_success(output->value);
}

}  // namespace

// The native handlers, as the tool table names them (mcp/tool_routes.h).
Result<json> native::guide(const NativeCall&) {
  // Returns the embedded guide as plain text, not wrapped by tool_success, so it reaches the agent
  // as written.
  return json{{"content", text_content(std::string(embedded::agent_guide))}};
}

Result<json> native::agent_control(const NativeCall& call) {
  const json* enabled = member(call.arguments, "enabled");
  if (!enabled || !enabled->is_boolean()) return fail("enabled must be boolean");
  const bool on = enabled->get<bool>();
  const auto endpoint = call.bridge->http_endpoint();
  if (!endpoint) return fail("The HTTP endpoint is not available in this build.");
  // Turning the endpoint on or off can fail; that failure text becomes the tool error.
  if (const Status done = endpoint->set_enabled(on); !done) return done.failure();
  return tool_success(json{{"http_enabled", on}});
}

Result<json> native::ffmpeg_info(const NativeCall& call) {
  auto info = call.bridge->options().services.probe_ffmpeg();
  if (!info) return info.failure();
  return tool_success(*info);
}

Result<json> native::open_or_import(const NativeCall& call) {
  const auto& bridge = call.bridge;
  auto path = path_argument(call.arguments);
  if (!path) return path.failure();
  auto bytes = read_automation_audio(*bridge, *path);
  if (!bytes) return bytes.failure();
  json page_arguments = json::object();
  // The raw bytes are no longer needed once encoded; clearing them and asking to shrink lets the
  // raw and base64 copies not both stay alive during the page call.
  page_arguments["base64"] = base64_encode(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  const auto slash = path->find_last_of('/');
  // The page gets only the last path component, e.g. "/tmp/a/b.wav" gives "b.wav".
  page_arguments["name"] = slash == std::string::npos ? *path : path->substr(slash + 1);
  return forward(bridge, call.page_command, std::move(page_arguments));
}

Result<json> native::save_sound(const NativeCall& call) {
  const auto& bridge = call.bridge;
  const json& arguments = call.arguments;
  auto path = path_argument(arguments);
  if (!path) return path.failure();
  bool overwrite = false;
  if (const json* given = member(arguments, "overwrite")) {
    if (!given->is_boolean()) return fail("overwrite must be boolean");
    overwrite = given->get<bool>();
  }
  // A path that cannot be written fails before the page spends time on the export.
  if (auto usable = bridge->options().services.check_automation_wav_path(*path, overwrite); !usable) {
    return usable.failure();
  }
  json page_arguments = json::object();
  // bit_depth goes to the page unchecked; a missing value leaves the page's own default.
  if (const json* depth = member(arguments, "bit_depth")) page_arguments["bit_depth"] = *depth;
  auto output = bridge->run_tool(call.page_command, std::move(page_arguments));
  if (!output) return output.failure();
  const json* wav = member(output->value, "base64");
  if (!wav || !wav->is_string()) return fail(no_wav_error());
  auto bytes = base64_decode(wav->get_ref<const std::string&>());
  if (!bytes) return bytes.failure();
  // Drops the base64 text before the write, so only the decoded bytes stay in memory.
  output->value = json();
  auto written = bridge->options().services.write_automation_wav(*path, std::move(bytes).value(), overwrite);
  if (!written) return written.failure();
  return tool_success(json{{"bytes", *written}, {"saved", *path}, {"saved_copy", true}});
}

Result<json> call_tool(const std::shared_ptr<Bridge>& bridge, const std::string& name, json arguments) {
  for (const ToolRoute& route : TOOL_ROUTES) {
    if (route.tool != name) continue;
    // The first route whose tool matches wins; a native handler sees the arguments by reference,
    // while forwarding moves them.
    if (route.handler) return route.handler({bridge, route.page_command, arguments});
    return forward(bridge, route.page_command, std::move(arguments));
  }
  // Validation lets no other name through; called directly, the page answers it.
  return forward(bridge, name, std::move(arguments));
}

// An object is sent as is; another non-null value goes under "result", e.g. 5 gives {"result":5};
// null or {} gives {"ok":true}.
json tool_success(const json& value) {
  json object = json::object();
  if (value.is_object()) {
    object = value;
  } else if (!value.is_null()) {
    object["result"] = value;
  }
  if (object.empty()) object["ok"] = true;
  return json{{"content", text_content(compact_json(object))}};
}

json tool_error(const std::string& message) { return json{{"content", text_content(message)}, {"isError", true}}; }

Result<std::string> path_argument(const json& arguments) {
  const json* path = member(arguments, "path");
  if (!path || !path->is_string()) return fail("path is required");
  const std::string& text = path->get_ref<const std::string&>();
  // Only a leading slash is checked, e.g. "a.wav" fails and its text is echoed in the message.
  if (text.empty() || text.front() != '/') return fail("path must be an absolute path (got " + text + ")");
  return text;
}

std::string no_wav_error() { return "Export returned no WAV"; }

}  // namespace ovra::mcp
