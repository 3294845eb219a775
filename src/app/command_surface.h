#pragma once
// The page's commands, as facts/page-commands.json describes them: the routes
// generated from it decode each one's arguments on the thread it must run on,
// and its handler hands them to the file service, the dialogs, FFmpeg or the
// automation bridge.
#include <memory>
#include <string>
#include <string_view>

#include "app/state.h"
#include "shell/commands.h"

namespace ovra {

// The platform key of the update feed. The feed publishes Windows installers
// only: this edition must never be offered one, so its page checks nothing.
inline constexpr std::string_view UPDATE_PLATFORM = "unsupported";

// Adds the page commands, each where it must run: quick ones on the main
// thread, file work, dialogs and FFmpeg on the blocking pool.
void add_page_commands(shell::CommandRegistry& registry, const std::shared_ptr<AppState>& state);
shell::CommandRegistry command_dispatch(const std::shared_ptr<AppState>& state);

// The file-name box of the save dialog: the last name of `suggested` read with
// "\" and "/" as separators; empty when there is none.
std::string suggested_file_name(std::string_view suggested);

// Where the save dialog starts first: the folder of `suggested` when it is
// an absolute path (the page proposes the name beside the sound's own file);
// empty otherwise.
std::string suggested_folder(std::string_view suggested);

// A line for the terminal: each control character (a file name may hold an
// escape sequence), C0 or C1, written as \xNN; invalid UTF-8 as U+FFFD.
std::string terminal_line(std::string_view text);

}  // namespace ovra
