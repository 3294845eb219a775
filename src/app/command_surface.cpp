#include "app/command_surface.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>

#include "app/addresses.h"
#include "automation/page_commands.h"
#include "base/ascii.h"
#include "base/facts.h"
#include "base/utf8.h"
#include "ffmpeg/probe.h"
#include "mcp/http.h"
#include "shell/dialogs.h"
#include "sounds/page_saves.h"
#include "sounds/read.h"
#include "sounds/resample.h"

namespace ovra {
namespace {

using shell::CommandCall;
using shell::CommandReply;
using shell::RunOn;
using json = nlohmann::json;

constexpr const char* NO_WINDOW = "The window is gone.";

// --- handlers -------------------------------------------------------------

Result<CommandReply> null_reply() { return CommandReply::json(nullptr); }

Result<CommandReply> from_status(const Status& status) {
  if (!status) return status.failure();
  return null_reply();
}

// A blocking part that throws (out of memory, say) answers with its text.
shell::CommandHandler guarded(shell::CommandHandler handler) {
  return [handler = std::move(handler)](CommandCall& call) -> Result<CommandReply> {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      return fail(std::string("The command stopped: ") + e.what());
    }
  };
}

Result<CommandReply> show_open_dialog(CommandCall& call, const shell::DialogSpec& dialog, bool many) {
  if (call.app() == nullptr) return fail(NO_WINDOW);
  auto answer = shell::show_file_dialog(*call.app(), dialog);
  if (!answer) return answer.failure();
  std::vector<sounds::SoundHandle> handles;
  if (*answer) {
    for (const auto& path : **answer) handles.push_back(sounds::sound_handle_from_path(path));
  }
  if (many) return CommandReply::json_text(sounds::sound_handle_list_json(handles));
  std::optional<sounds::SoundHandle> one;
  if (!handles.empty()) one = std::move(handles.front());
  return CommandReply::json_text(sounds::optional_sound_handle_json(one));
}

Result<CommandReply> choose_sound_file(CommandCall& call, AppState& state) {
  auto suggested = shell::arg_string(call, "suggestedName");
  if (!suggested) return suggested.failure();
  auto format = shell::arg_string(call, "format");
  if (!format) return format.failure();
  const auto dialog = shell::save_sound_dialog(*format, suggested_file_name(*suggested));
  if (!dialog) return fail("Choose Ovra Sound project or WAV.");
  if (call.app() == nullptr) return fail(NO_WINDOW);
  auto answer = shell::show_file_dialog(*call.app(), *dialog);
  if (!answer) return answer.failure();
  if (!*answer || (*answer)->empty()) return CommandReply::json(nullptr);
  const std::string& path = (*answer)->front();
  if (sounds::file_extension(path) != *format) return fail("Choose a ." + *format + " filename.");
  auto target = sounds::check_save_path(path);
  if (!target) return target.failure();
  if (auto granted = sounds::remember_path(*state.files, *target); !granted) return granted.failure();
  return CommandReply::json_text(sounds::sound_handle_json(sounds::sound_handle_from_path(*target)));
}

}  // namespace

std::string suggested_file_name(std::string_view suggested) {
  while (!suggested.empty() && (suggested.back() == '/' || suggested.back() == '\\')) suggested.remove_suffix(1);
  const auto slash = suggested.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name == "." || name == "..") return {};
  // A drive alone ("C:") is a bare root.
  if (slash == std::string_view::npos && name.size() == 2 && name[1] == ':' && is_alpha(name[0])) return {};
  return lossy_utf8(name);
}

void add_page_commands(shell::CommandRegistry& r, const std::shared_ptr<AppState>& state) {
  const auto main = RunOn::main_thread;
  const auto pool = RunOn::blocking_pool;

  // Answered here.
  r.add("update_platform", main,
        [](CommandCall&) -> Result<CommandReply> { return CommandReply::json(std::string(UPDATE_PLATFORM)); });
  r.add("open_update_download", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto version = shell::arg_string(call, "version");
    if (!version) return version.failure();
    if (auto valid = check_release_version(*version); !valid) return valid.failure();
    return from_status(state->open_url(installer_url(state->web_host, *version)));
  });
  r.add("open_donation_url", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto url = shell::arg_string(call, "url");
    if (!url) return url.failure();
    if (auto valid = check_donation_url(*url); !valid) return valid.failure();
    return from_status(state->open_url(*url));
  });

  // The automation bridge.
  r.add("automation_set_http", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto enabled = shell::arg_bool(call, "enabled");
    if (!enabled) return enabled.failure();
    return from_status(mcp::set_http(state->bridge, *enabled));
  });
  r.add("automation_info", main, [state](CommandCall&) -> Result<CommandReply> {
    return CommandReply::json(automation::automation_info(*state->bridge));
  });
  r.add("automation_reply", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto id = shell::arg_u64(call, "id");
    if (!id) return id.failure();
    auto reply = shell::arg_value(call, "reply");
    if (!reply) return reply.failure();
    automation::automation_reply(*state->bridge, *id, std::move(*reply));
    return null_reply();
  });
  r.add("automation_ready", main, [state](CommandCall&) -> Result<CommandReply> {
    automation::automation_ready(*state->bridge);
    return null_reply();
  });

  // The file service.
  r.add("take_open_sounds", main, [state](CommandCall&) -> Result<CommandReply> {
    return CommandReply::json_text(sounds::take_open_sounds(*state->open_requests));
  });
  r.add("sample_budget", main, [state](CommandCall&) -> Result<CommandReply> {
    nlohmann::json reply{{"budget", state->sample_budget},
                         {"memTotal", state->memory.total},
                         {"memAvailable", state->memory.available},
                         {"groupLimit", nullptr}};
    if (state->memory.group_limit) reply["groupLimit"] = *state->memory.group_limit;
    return CommandReply::json(std::move(reply));
  });
  r.add("read_sound_file", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          auto path = shell::arg_string(call, "path");
          if (!path) return path.failure();
          // Into shared memory at once: the page's extension takes that file as it is.
          auto file = sounds::read_sound_file_sealed(*path, *state->files, {.sample_limit = state->sample_budget});
          if (!file) return file.failure();
          return CommandReply::bytes(std::move(*file));
        }));
  r.add("write_sound_file", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          if (!call.is_raw() && call.args().ok() && call.args()->contains("write")) {
            // The bytes are in the temporary file already: check them and rename it into place.
            auto id = shell::arg_string(call, "write");
            if (!id) return id.failure();
            auto length = shell::arg_u64(call, "length");
            if (!length) return length.failure();
            auto handle = state->writes->finish(*id, *length);
            if (!handle) return handle.failure();
            return CommandReply::json_text(sounds::sound_handle_json(*handle));
          }
          sounds::WriteSoundRequest request;
          request.path_header = call.header(facts::header::PATH);
          if (call.is_raw()) request.body = call.bytes();
          auto path = sounds::write_request_path(request);
          if (!path) return path.failure();
          auto handle = sounds::write_sound_blocking(*state->files, *path, *request.body);
          if (!handle) return handle.failure();
          return CommandReply::json_text(sounds::sound_handle_json(*handle));
        }));
  r.add("begin_sound_write", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          auto path = sounds::sound_path_header(call.header(facts::header::PATH));
          if (!path) return path.failure();
          auto begun = state->writes->begin(*state->files, *path);
          if (!begun) return begun.failure();
          // A file the page cannot write into is of no use: the save fails and leaves nothing.
          std::string id = begun->id;
          return CommandReply::file_for_page(std::move(begun->fd), std::move(begun->id),
                                             [writes = state->writes, id] { writes->cancel(id); });
        }));
  r.add("cancel_sound_write", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          auto id = shell::arg_string(call, "write");
          if (!id) return id.failure();
          state->writes->cancel(*id);
          return null_reply();
        }));
  r.add("pick_sound_file", pool,
        guarded([](CommandCall& call) { return show_open_dialog(call, shell::open_sound_dialog(), false); }));
  r.add("pick_sound_files", pool,
        guarded([](CommandCall& call) { return show_open_dialog(call, shell::open_sounds_dialog(), true); }));
  r.add("choose_sound_file", pool, guarded([state](CommandCall& call) { return choose_sound_file(call, *state); }));

  // FFmpeg.
  r.add("resample_sound", pool, guarded([](CommandCall& call) -> Result<CommandReply> {
          std::optional<sounds::Bytes> body;
          if (call.is_raw()) body = call.bytes();
          auto rate = sounds::check_resample_request(call.header(facts::header::RATE), body);
          if (!rate) return rate.failure();
          auto out = sounds::resample_blocking(*body, *rate);
          if (!out) return out.failure();
          return CommandReply::bytes(std::move(*out));
        }));
  r.add("ffmpeg_info", pool, guarded([](CommandCall&) -> Result<CommandReply> {
          auto info = sounds::ffmpeg_info_blocking();
          if (!info) return info.failure();
          return CommandReply::json(ffmpeg::to_json(*info));
        }));
}

shell::CommandRegistry command_dispatch(const std::shared_ptr<AppState>& state) {
  shell::CommandRegistry registry;
  add_page_commands(registry, state);
  return registry;
}

}  // namespace ovra
