/*
 * Holds the handlers for the page's commands. Each takes the shared AppState, the call and, where
 * it has them, its decoded arguments, then answers with JSON, a body or a status.
 * add_page_commands hands them all to page_commands::add_routes for registration. guarded turns an
 * escaping std::exception into a failed reply. The free helpers shape what the save dialog starts
 * with and make file names printable on a terminal.
 */
#include "app/command_surface.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>

#include "app/addresses.h"
#include "app/page_command_routes.h"
#include "automation/page_commands.h"
#include "base/ascii.h"
#include "base/facts.h"
#include "base/utf8.h"
#include "ffmpeg/probe.h"
#include "mcp/http.h"
#include "shell/dialogs.h"
#include "shell/shell.h"
#include "sounds/page_saves.h"
#include "sounds/read.h"
#include "sounds/resample.h"

namespace ovra {
namespace {

using shell::CommandCall;
using shell::CommandReply;
using json = nlohmann::json;

constexpr const char* NO_WINDOW = "The window is gone.";

// Fails without a window. A cancelled dialog yields an empty list, or null when `many` is false.
// With a single pick, only the first chosen path is answered.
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

}  // namespace

// Trailing separators are stripped first, so "a/b/" gives "b" and "C:\x\song.wav" gives
// "song.wav". "/", ".", ".." and "C:\" all give empty.
std::string suggested_file_name(std::string_view suggested) {
  while (!suggested.empty() && (suggested.back() == '/' || suggested.back() == '\\')) suggested.remove_suffix(1);
  const auto slash = suggested.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name == "." || name == "..") return {};
  // A drive alone ("C:") is a bare root.
  if (slash == std::string_view::npos && name.size() == 2 && name[1] == ':' && is_alpha(name[0])) return {};
  return lossy_utf8(name);
}

// The text is made valid UTF-8 first, so every byte after that belongs to a whole character. C0
// bytes and DEL are escaped as themselves: 0x1b becomes "\x1b". A C1 character is the two bytes
// 0xC2 0x80–0x9F and is escaped by its code point: "\xc2\x9b" becomes "\x9b".
std::string terminal_line(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string valid = lossy_utf8(text);
  std::string out;
  const auto escape = [&out](unsigned code) {
    out += "\\x";
    out += HEX[(code >> 4) & 15];
    out += HEX[code & 15];
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F, CSI among them
      escape(next);
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string suggested_folder(std::string_view suggested) {
  if (!suggested.starts_with('/')) return {};
  // "/home/a/x.wav" gives "/home/a". For "/x.wav", rfind is 0 and the max with 1 keeps "/". A
  // relative name gives empty.
  return lossy_utf8(suggested.substr(0, std::max<std::size_t>(suggested.rfind('/'), 1)));
}

// The handlers the page command table names, each given its arguments decoded
// (page_command_routes.h).
namespace page_commands {

// Only std::exception is caught; its message becomes the failure the page sees, instead of the
// exception leaving the command thread.
shell::CommandHandler guarded(shell::CommandHandler handler) {
  return [handler = std::move(handler)](CommandCall& call) -> Result<CommandReply> {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      return fail(std::string("The command stopped: ") + e.what());
    }
  };
}

bool sends_any(const CommandCall& call, std::initializer_list<const char*> keys) {
  // Raw calls, arguments that did not decode and non-object arguments all count as sending none of
  // the keys.
  if (call.is_raw() || !call.args().ok() || !call.args()->is_object()) return false;
  return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return call.args()->contains(key); });
}

// Answered here.
Result<CommandReply> update_platform(AppState&, CommandCall&) {
  return CommandReply::json(std::string(UPDATE_PLATFORM));
}

Status open_update_download(AppState& state, CommandCall&, OpenUpdateDownloadArgs args) {
  // The version is checked before it is put into the installer address, so only a checked version
  // reaches the browser.
  if (auto valid = check_release_version(args.version); !valid) return valid.failure();
  return state.open_url(installer_url(state.web_host, args.version));
}

Status open_donation_url(AppState& state, CommandCall&, OpenDonationUrlArgs args) {
  // Only a URL that passes check_donation_url is opened.
  if (auto valid = check_donation_url(args.url); !valid) return valid.failure();
  return state.open_url(args.url);
}

// The automation bridge.
Status automation_set_http(AppState& state, CommandCall&, AutomationSetHttpArgs args) {
  return mcp::set_http(state.bridge, args.enabled);
}

Result<CommandReply> automation_info(AppState& state, CommandCall&) {
  return CommandReply::json(automation::automation_info(*state.bridge));
}

Status automation_reply(AppState& state, CommandCall&, AutomationReplyArgs args) {
  automation::automation_reply(*state.bridge, args.id, std::move(args.reply));
  return {};
}

Status automation_ready(AppState& state, CommandCall&) {
  automation::automation_ready(*state.bridge);
  return {};
}

// The file service.
Result<CommandReply> take_open_sounds(AppState& state, CommandCall&) {
  return CommandReply::json_text(sounds::take_open_sounds(*state.open_requests));
}

// A file of the open queue that failed is told on standard error too: the
// terminal it was named in may be all that is looked at.
Status report_open_failure(AppState&, CommandCall&, ReportOpenFailureArgs args) {
  shell::print_diagnostic(terminal_line(args.text));
  return {};
}

Result<CommandReply> sample_budget(AppState& state, CommandCall&) {
  // groupLimit stays null unless the machine's memory reading found a group limit.
  nlohmann::json reply{{"budget", state.sample_budget},
                       {"memTotal", state.memory.total},
                       {"memAvailable", state.memory.available},
                       {"groupLimit", nullptr}};
  if (state.memory.group_limit) reply["groupLimit"] = *state.memory.group_limit;
  return CommandReply::json(std::move(reply));
}

Result<shell::Body> read_sound_file(AppState& state, CommandCall&, ReadSoundFileArgs args) {
  // Into shared memory at once: the page's extension takes that file as it is.
  auto file = sounds::read_sound_file_sealed(
      args.path, *state.files, state.page_read_rules(),
      [ahead = state.read_ahead](const std::string& canonical, const sounds::FileIdentity& identity,
                                 const sounds::ReadRules& rules) { return ahead->take(canonical, identity, rules); });
  if (!file) return file.failure();
  return shell::Body(std::move(*file));
}

// Two forms. With arguments, this finishes a streamed save begun by begin_sound_write, using its
// id and length. Without them, the whole file comes as the raw body with its path in a header and
// is written in one blocking step.
Result<CommandReply> write_sound_file(AppState& state, CommandCall& call, std::optional<WriteSoundFileArgs> args) {
  if (args) {
    // The bytes are in the temporary file already: check them and rename it into place.
    auto handle = state.writes->finish(args->write, args->length);
    if (!handle) return handle.failure();
    return CommandReply::json_text(sounds::sound_handle_json(*handle));
  }
  sounds::WriteSoundRequest request;
  request.path_header = call.header(facts::header::PATH);
  if (call.is_raw()) request.body = call.bytes();
  auto path = sounds::write_request_path(request);
  if (!path) return path.failure();
  auto handle = sounds::write_sound_blocking(*state.files, *path, *request.body);
  if (!handle) return handle.failure();
  return CommandReply::json_text(sounds::sound_handle_json(*handle));
}

Result<CommandReply> begin_sound_write(AppState& state, CommandCall& call) {
  auto path = sounds::sound_path_header(call.header(facts::header::PATH));
  if (!path) return path.failure();
  auto begun = state.writes->begin(*state.files, *path);
  if (!begun) return begun.failure();
  // A file the page cannot write into is of no use: the save fails and leaves nothing.
  std::string id = begun->id;
  // The id was copied on the line above because begun->id is moved in this same argument list, and
  // C++ leaves argument evaluation order unspecified. The callback cancels the pending write under
  // that id.
  return CommandReply::file_for_page(std::move(begun->fd), std::move(begun->id),
                                     [writes = state.writes, id] { writes->cancel(id); });
}

Status cancel_sound_write(AppState& state, CommandCall&, CancelSoundWriteArgs args) {
  state.writes->cancel(args.write);
  return {};
}

Result<CommandReply> pick_sound_file(AppState&, CommandCall& call) {
  return show_open_dialog(call, shell::open_sound_dialog(), false);
}

Result<CommandReply> pick_sound_files(AppState&, CommandCall& call) {
  return show_open_dialog(call, shell::open_sounds_dialog(), true);
}

Result<CommandReply> choose_sound_file(AppState& state, CommandCall& call, ChooseSoundFileArgs args) {
  // The save dialog starts with the suggested name and folder. It is null for a format it does not
  // know, which gives the message on the next line.
  const auto dialog = shell::save_sound_dialog(args.format, suggested_file_name(args.suggestedName),
                                               suggested_folder(args.suggestedName));
  if (!dialog) return fail("Choose Ovra Sound project or WAV.");
  if (call.app() == nullptr) return fail(NO_WINDOW);
  auto answer = shell::show_file_dialog(*call.app(), *dialog);
  if (!answer) return answer.failure();
  // A cancelled dialog, or one with no path, answers null rather than failing.
  if (!*answer || (*answer)->empty()) return CommandReply::json(nullptr);
  const std::string& path = (*answer)->front();
  // The chosen name must keep the requested extension. The path is then checked and recorded with
  // the file service before its handle goes back to the page.
  if (sounds::file_extension(path) != args.format) return fail("Choose a ." + args.format + " filename.");
  auto target = sounds::check_save_path(path);
  if (!target) return target.failure();
  if (auto granted = sounds::remember_path(*state.files, *target); !granted) return granted.failure();
  return CommandReply::json_text(sounds::sound_handle_json(sounds::sound_handle_from_path(*target)));
}

// FFmpeg.
Result<shell::Body> resample_sound(AppState&, CommandCall& call) {
  std::optional<sounds::Bytes> body;
  // Only a raw call carries a body; check_resample_request sees the empty optional otherwise.
  if (call.is_raw()) body = call.bytes();
  auto rate = sounds::check_resample_request(call.header(facts::header::RATE), body);
  if (!rate) return rate.failure();
  auto out = sounds::resample_blocking(*body, *rate);
  if (!out) return out.failure();
  return shell::Body(std::move(*out));
}

Result<CommandReply> ffmpeg_info(AppState&, CommandCall&) {
  auto info = sounds::ffmpeg_info_blocking();
  if (!info) return info.failure();
  return CommandReply::json(ffmpeg::to_json(*info));
}

}  // namespace page_commands

void add_page_commands(shell::CommandRegistry& registry, const std::shared_ptr<AppState>& state) {
  page_commands::add_routes(registry, state);
}

shell::CommandRegistry command_dispatch(const std::shared_ptr<AppState>& state) {
  // The registry holds the page commands only; test builds add their own through AppOptions
  // elsewhere.
  shell::CommandRegistry registry;
  add_page_commands(registry, state);
  return registry;
}

}  // namespace ovra
