#pragma once
// Tests an FFmpeg build before it is trusted: only LGPL builds are accepted,
// judged by what the build says about itself on standard output.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ffmpeg/runner.h"

namespace ovra::ffmpeg {

struct FfmpegInfo {
  std::string licence;                 // whole `-L` output, lossy UTF-8, not trimmed
  std::string path;                    // the executable found, lossy UTF-8
  bool replaceable = true;             // always: the user may swap the build
  std::optional<std::string> version;  // first line of `-version`; none when it printed nothing
};

// {"licence", "path", "replaceable", "version"}: keys in ascending order.
nlohmann::json to_json(const FfmpegInfo& info);

// First line of `text` without its "\n" or "\r\n"; nullopt for empty text.
std::optional<std::string> first_line(std::string_view text);

// Runs `-version` then `-L` (each bounded by `limits`) and finds the
// executable again for the report. Nothing is cached between calls.
Result<FfmpegInfo> probe_ffmpeg(const RunLimits& limits = {});

}  // namespace ovra::ffmpeg
