/*
 * Accepts an FFmpeg build only after two runs. The -version output must not name --enable-gpl or
 * --enable-nonfree, and the -L output must name the Lesser General Public License. The executable
 * is then located again for the report. The version is the first line of -version, and the licence
 * is the whole -L text.
 */
#include "ffmpeg/probe.h"

#include <span>

#include "base/utf8.h"
#include "ffmpeg/locate.h"

namespace ovra::ffmpeg {
namespace {

// Invalid UTF-8 becomes replacement characters, so the checks and the report work on valid text.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

nlohmann::json to_json(const FfmpegInfo& info) {
  nlohmann::json json = nlohmann::json::object();
  json["licence"] = info.licence;
  json["path"] = info.path;
  json["replaceable"] = info.replaceable;
  json["version"] = info.version ? nlohmann::json(*info.version) : nlohmann::json(nullptr);
  return json;
}

std::optional<std::string> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto end = text.find('\n');
  // Without a newline the whole text is the line. For example, "ffmpeg version x" comes back
  // unchanged.
  if (end == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, end);
  // For "a\r\nb" the line is "a", with the "\r" dropped.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Result<FfmpegInfo> probe_ffmpeg(const RunLimits& limits) {
  const std::span<const std::uint8_t> no_input;
  auto version_out = run_ffmpeg({"-version"}, no_input, limits);
  if (!version_out) return version_out.failure();
  const std::string version_text = as_text(*version_out);
  // A plain substring search anywhere in the -version output, which includes its configuration
  // line.
  if (version_text.find("--enable-gpl") != std::string::npos ||
      version_text.find("--enable-nonfree") != std::string::npos) {
    return fail("Use an LGPL FFmpeg build without --enable-gpl or --enable-nonfree");
  }

  auto licence_out = run_ffmpeg({"-L"}, no_input, limits);
  if (!licence_out) return licence_out.failure();
  std::string licence = as_text(*licence_out);
  // The licence text is tested only after the version check has passed, so a GPL build fails at
  // the first run.
  if (licence.find("Lesser General Public License") == std::string::npos) {
    return fail("FFmpeg did not identify itself as LGPL");
  }

  // This is a separate lookup from the ones made inside run_ffmpeg.
  auto path = find_ffmpeg();
  if (!path) return path.failure();

  FfmpegInfo info;
  info.licence = std::move(licence);
  info.path = lossy_utf8(*path);
  // Empty version output leaves the version unset, and to_json then writes null.
  info.version = first_line(version_text);
  return info;
}

}  // namespace ovra::ffmpeg
