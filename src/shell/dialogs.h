#pragma once
// Native file dialogs. A command's blocking part asks for one and waits; the
// dialog itself runs on the main thread, modal to the window.
#include <optional>
#include <string>
#include <vector>

#include "base/facts.h"
#include "base/result.h"

namespace ovra::shell {

class App;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" is every file
};

struct DialogSpec {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> initial_name;  // save dialogs
  // Save dialogs: the folder of the sound's own file, where the dialog starts
  // when it is there (see `save_start_folder`).
  std::string folder;
  bool save = false;
  bool multiple = false;
};

// The glob of an extension for any letter case: "wav" gives "*.[wW][aA][vV]".
std::string extension_pattern(const std::string& extension);

// The first extension of the first filter, which a typed save name without
// one gets; empty when that is "*" or there are no filters.
std::string default_extension(const DialogSpec& request);

// The chosen name with the default extension added when it has none.
std::string with_default_extension(const std::string& path, const std::string& extension);

// Where a save dialog starts: the first of these that is a folder, else
// empty (the dialog's own choice).
std::string first_folder(const std::vector<std::string>& candidates);

// The sound's own folder, else the folder of the file last chosen in any
// file dialog, else the user's music folder, else home: never the folder the
// program happened to be started in.
std::string save_start_folder(const std::string& own, const std::string& last_used);

// The chosen paths in the dialog's order, nullopt when cancelled. Call from a
// blocking-pool thread: it waits while the dialog is open.
Result<std::optional<std::vector<std::string>>> show_file_dialog(App& app, const DialogSpec& request);

// The three sound dialogs of the editor.
inline const std::vector<std::string>& audio_extensions() {
  static const std::vector<std::string> list(facts::AUDIO_EXTENSIONS.begin(), facts::AUDIO_EXTENSIONS.end());
  return list;
}
DialogSpec open_sounds_dialog();  // several files, projects and audio
DialogSpec open_sound_dialog();   // one audio file
// format "wav" or the project extension; nullopt for any other format.
std::optional<DialogSpec> save_sound_dialog(const std::string& format, const std::string& initial_name,
                                            const std::string& folder = {});

}  // namespace ovra::shell
