#pragma once
// Where the external FFmpeg executable lives. Nothing is cached: every call
// looks again, so a build replaced while the program runs is seen next time.
#include <optional>
#include <string>

#include "base/result.h"

namespace ovra::ffmpeg {

// Environment variable naming the folder that holds FFmpeg; set, even empty,
// it wins over the folder beside the executable.
inline constexpr const char* FFMPEG_DIR_VARIABLE = "OVRASOUND_FFMPEG_DIR";

// The folder to search: `env_dir` as it is when set, otherwise `ffmpeg`
// beside `exe` or in the installed share folder (installed_path; its failure
// passed on; no parent folder is "No app folder").
Result<std::string> ffmpeg_folder(const std::optional<std::string>& env_dir, const Result<std::string>& exe);

// <folder>/bin/ffmpeg, else <folder>/ffmpeg; each counts only as a file
// (links followed). Raw path bytes, ready to start.
Result<std::string> find_ffmpeg_in(const std::string& folder);

// The two above with the process's environment and executable.
Result<std::string> find_ffmpeg();

}  // namespace ovra::ffmpeg
