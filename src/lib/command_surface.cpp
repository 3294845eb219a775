// The fifteen commands the page calls, matched by name and decoded here, then
// handed to the file service, the dialogs, FFmpeg and the automation bridge.
#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>

#include "automation/page_commands.h"
#include "ffmpeg/probe.h"
#include "lib/app.h"
#include "lib/utf8.h"
#include "shell/dialogs.h"
#include "sounds/read.h"
#include "sounds/resample.h"
#include "sounds/write.h"

namespace ovra {
namespace {

using shell::CommandCall;
using shell::CommandReply;
using shell::RunOn;
using json = nlohmann::json;

// Returned by the dialog commands when the call carries no app to show a dialog over.
constexpr const char* kNoWindow = "The window is gone.";

// These ASCII-only helpers ignore the locale, unlike <cctype>; to_lower leaves every byte outside
// 'A'..'Z' as it is, including bytes of 0x80 and above.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reinterprets the body's chars as unsigned bytes of the same length.
sounds::Bytes bytes_of(const std::string& body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

// --- address parsing, as browsers parse an absolute https address ---------

int hex_value(char c) {
  // Callers test for a result of 0 or more, since -1 marks any byte that is not a hex digit.
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two hex digits becomes one byte: "a%2Fb" gives "a/b", while "50%" or
    // "%G1" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is not a number, so "1..2" can never parse as IPv4.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // Prefixes are read as browsers read them: "0x1F" is hexadecimal 31, "017" is octal 15, and a
  // bare "0x" or a single "0" gives 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    // In octal, '8' and '9' give d >= radix and are refused, as is any non-digit in either base.
    const int d = radix == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping keeps a long run of digits from overflowing 64 bits; any clamped value fails later,
    // because no limit in valid_ipv4 exceeds 2^32.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

// Keeps empty pieces and always returns at least one: "a..b" gives {"a", "", "b"}, and "a." gives
// {"a", ""}, so back() is always safe.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing dot is ignored. The last label counts as a number if it is all digits, even an
// invalid "09", or if ipv4_number accepts it, as with "0x1f". So "foo.09" is sent on to valid_ipv4
// and refused there.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// Refuses control bytes, space, DEL and the listed punctuation.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// A bracketed host must parse as IPv6, so "[]" or a lone "[" fails. Any other host is
// percent-decoded first. It is then lowercased if it is pure ASCII, or else checked as UTF-8 and
// converted with g_hostname_to_ascii. A NULL result from that call means the name is refused. The
// forbidden-byte test runs on the decoded ASCII form, so "%2F" hidden in a host still fails.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  const std::string decoded = percent_decode(host);
  std::string ascii;
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : decoded) ascii += to_lower(c);
  } else {
    if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr)) return false;
    gchar* converted = g_hostname_to_ascii(decoded.c_str());
    if (converted == nullptr) return false;
    ascii = converted;
    g_free(converted);
  }
  if (ascii.empty()) return false;
  for (char c : ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return false;
  }
  if (ends_in_a_number(ascii)) return valid_ipv4(ascii);
  return true;
}

// --- handlers -------------------------------------------------------------

Result<CommandReply> null_reply() { return CommandReply::json(nullptr); }

// A failed status passes through as the failure; success answers with JSON null.
Result<CommandReply> from_status(const Status& status) {
  if (!status) return status.failure();
  return null_reply();
}

// A blocking part that throws (out of memory, say) answers with its text.
shell::CommandHandler guarded(shell::CommandHandler handler) {
  // Only exceptions derived from std::exception become a failure reply; anything else still
  // propagates.
  return [handler = std::move(handler)](CommandCall& call) -> Result<CommandReply> {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      return fail(std::string("The command stopped: ") + e.what());
    }
  };
}

// The dialog result holds a failure, an absent answer, or a list of paths. An absent answer gives
// an empty list when many is set, or null when it is not. A single pick keeps only the first path.
Result<CommandReply> show_open_dialog(CommandCall& call, const shell::DialogSpec& dialog, bool many) {
  if (call.app() == nullptr) return fail(kNoWindow);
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

// Both arguments are read before anything is shown. The format chooses the dialog, and
// save_sound_dialog giving nothing means the format is not one it offers.
Result<CommandReply> choose_sound_file(CommandCall& call, AppState& state) {
  auto suggested = shell::arg_string(call, "suggestedName");
  if (!suggested) return suggested.failure();
  auto format = shell::arg_string(call, "format");
  if (!format) return format.failure();
  const auto dialog = shell::save_sound_dialog(*format, suggested_file_name(*suggested));
  if (!dialog) return fail("Choose Ovra Sound project or WAV.");
  if (call.app() == nullptr) return fail(kNoWindow);
  auto answer = shell::show_file_dialog(*call.app(), *dialog);
  if (!answer) return answer.failure();
  // A dialog with no answer, or with an empty list, answers null rather than failing.
  if (!*answer || (*answer)->empty()) return CommandReply::json(nullptr);
  const std::string& path = (*answer)->front();
  // The chosen name must carry exactly the requested extension; otherwise the path is refused, not
  // renamed.
  if (sounds::file_extension(path) != *format) return fail("Choose a ." + *format + " filename.");
  auto target = sounds::check_save_path(path);
  if (!target) return target.failure();
  // The path returned by check_save_path is the one remembered in the file service, and the same
  // path is returned in the handle.
  if (auto granted = sounds::remember_path(*state.files, *target); !granted) return granted.failure();
  return CommandReply::json_text(sounds::sound_handle_json(sounds::sound_handle_from_path(*target)));
}

}  // namespace

// Accepts exactly three dot-separated decimal parts with no leading zeros. "1.2.3" and "10.0.0"
// pass; "1.02.3", "1.2", "1..2", "1.2.3." and "v1.2.3" fail. Only digits and dots can therefore
// reach installer_url.
Status check_release_version(std::string_view version) {
  const Failure invalid = fail("Invalid release version");
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    const auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return invalid;
    if (part.size() > 1 && part.front() == '0') return invalid;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return invalid;
  return {};
}

std::string installer_url(std::string_view host, std::string_view version) {
  // The version is inserted unescaped, so it must have passed check_release_version first, as
  // open_update_download does.
  return "https://" + std::string(host) + "/OvraSound/OvraSound_" + std::string(version) + "_x64-setup.exe";
}

// The length cap comes first. Every byte must then be above space and not DEL; bytes of 0x80 and
// above are allowed through. Only the https scheme, in any case, is accepted, and no user name or
// password may be given.
Status check_donation_url(std::string_view url) {
  const Failure invalid = fail("Invalid donation address");
  if (url.size() > kMaxDonationAddress) return invalid;
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127) return invalid;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to the colon.
  const auto colon = url.find(':');
  // This also refuses an empty url, one starting with ":", and a scheme not starting with a
  // letter.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return invalid;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return invalid;
    scheme += to_lower(c);
  }
  if (scheme != "https") return invalid;
  // A special scheme: any run of slashes or backslashes leads to the authority.
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority ends at the first "/", "\", "?" or "#", or runs to the end:
  // "https:\\example.com/x" gives "example.com".
  const auto authority = rest.substr(0, rest.find_first_of("/\\?#"));
  std::string_view host_and_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Before the last "@": a user name, then after the first ":" a password;
    // both must be empty.
    const auto userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return invalid;
    host_and_port = authority.substr(at + 1);
  }
  // The port separator is the first colon outside brackets.
  std::size_t split = std::string_view::npos;
  // Brackets are tracked so that in "[::1]:443" the colons inside the IPv6 address are skipped and
  // the split falls after "]".
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[') in_brackets = true;
    if (host_and_port[i] == ']') in_brackets = false;
    if (host_and_port[i] == ':' && !in_brackets) {
      split = i;
      break;
    }
  }
  const auto host = host_and_port.substr(0, split);
  if (!valid_host(host)) return invalid;
  if (split != std::string_view::npos) {
    const auto port = host_and_port.substr(split + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return invalid;
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing inside the loop stops a long run of digits from overflowing; "65536" fails on its
      // last digit.
      if (value > 65535) return invalid;
    }
  }
  return {};
}

// Only the last path part is kept, after trailing separators are stripped: "music/take.wav/" gives
// "take.wav". "." and ".." give an empty name, and the rest is passed through lossy_utf8.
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
  // Main-thread commands only read or change state. The blocking pool takes file reads and writes,
  // dialogs and FFmpeg, and each of those commands is wrapped in guarded. Every lambda that needs
  // state holds its own copy of the shared pointer.
  const auto main = RunOn::main_thread;
  const auto pool = RunOn::blocking_pool;

  // Answered here.
  r.add("update_platform", main, [](CommandCall&) -> Result<CommandReply> {
    return CommandReply::json(std::string(kUpdatePlatform));
  });
  r.add("open_update_download", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto version = shell::arg_string(call, "version");
    if (!version) return version.failure();
    if (auto valid = check_release_version(*version); !valid) return valid.failure();
    // The version is checked before the address is built; the host comes from the app state, not
    // from the page.
    return from_status(state->open_url(installer_url(state->web_host, *version)));
  });
  r.add("open_donation_url", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto url = shell::arg_string(call, "url");
    if (!url) return url.failure();
    if (auto valid = check_donation_url(*url); !valid) return valid.failure();
    // The page's own text is opened, not a rewritten form; the check only accepts or refuses it.
    return from_status(state->open_url(*url));
  });

  // The automation bridge.
  r.add("automation_set_http", main, [state](CommandCall& call) -> Result<CommandReply> {
    auto enabled = shell::arg_bool(call, "enabled");
    if (!enabled) return enabled.failure();
    return from_status(automation::automation_set_http(state->bridge, *enabled));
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
    // The reply value is moved into the bridge, and the page is answered with null in every case.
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
  r.add("read_sound_file", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          auto path = shell::arg_string(call, "path");
          if (!path) return path.failure();
          auto bytes = sounds::read_sound_bytes(*path, *state->files);
          if (!bytes) return bytes.failure();
          return CommandReply::bytes(std::move(*bytes));
        }));
  r.add("write_sound_file", pool, guarded([state](CommandCall& call) -> Result<CommandReply> {
          sounds::WriteSoundRequest request;
          // The path comes from the x-ovra-path header and the bytes from a raw body only.
          // write_request_path runs on the whole request before *request.body is read.
          request.path_header = call.header("x-ovra-path");
          if (call.is_raw()) request.body = bytes_of(call.body());
          auto path = sounds::write_request_path(request);
          if (!path) return path.failure();
          auto handle = sounds::write_sound_blocking(*state->files, *path, *request.body);
          if (!handle) return handle.failure();
          return CommandReply::json_text(sounds::sound_handle_json(*handle));
        }));
  r.add("pick_sound_file", pool, guarded([](CommandCall& call) {
          return show_open_dialog(call, shell::open_sound_dialog(), false);
        }));
  r.add("pick_sound_files", pool, guarded([](CommandCall& call) {
          return show_open_dialog(call, shell::open_sounds_dialog(), true);
        }));
  r.add("choose_sound_file", pool, guarded([state](CommandCall& call) { return choose_sound_file(call, *state); }));

  // FFmpeg.
  r.add("resample_sound", pool, guarded([](CommandCall& call) -> Result<CommandReply> {
          std::optional<sounds::Bytes> body;
          // The body stays absent unless the call is raw. check_resample_request sees the rate
          // header and the optional body before *body is read.
          if (call.is_raw()) body = bytes_of(call.body());
          auto rate = sounds::check_resample_request(call.header("x-ovra-rate"), body);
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
  // Each call builds a fresh registry whose handlers share the one state.
  shell::CommandRegistry registry;
  add_page_commands(registry, state);
  return registry;
}

}  // namespace ovra
