#pragma once
// Blocking halves of the `resample_sound` and `ffmpeg_info` commands, plus the
// request checks that run before anything is started. No lock, no state: calls
// that overlap run their own FFmpeg processes side by side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ffmpeg/probe.h"
#include "ffmpeg/runner.h"
#include "sounds/checks.h"

namespace ovra::sounds {

// Largest WAV body accepted, that size included.
inline constexpr std::size_t MAX_RESAMPLE_INPUT = std::size_t{128} << 20;

// The `x-ovra-rate` value (nullopt when the header is absent): printable ASCII,
// an unsigned 32-bit decimal with at most one leading "+", within the bounds.
Result<std::uint32_t> parse_resample_rate(const std::optional<std::string_view>& header);

// The command's checks in their order: rate, a raw body at all (nullopt for a
// JSON body or none), RIFF/WAVE content, size. Returns the rate.
Result<std::uint32_t> check_resample_request(const std::optional<std::string_view>& rate_header,
                                             const std::optional<Bytes>& body);

// The fixed FFmpeg argument list of a resample to `rate`.
std::vector<std::string> resample_arguments(std::uint32_t rate);

// Probes FFmpeg, then pipes `body` through it; the reply is FFmpeg's output (a
// float WAV whose size fields may be placeholders). `body` is written straight
// from the caller's buffer, which must stay alive for the call.
Result<std::vector<std::uint8_t>> resample_blocking(Bytes body, std::uint32_t rate,
                                                    const ffmpeg::RunLimits& limits = {});

Result<ffmpeg::FfmpegInfo> ffmpeg_info_blocking(const ffmpeg::RunLimits& limits = {});

}  // namespace ovra::sounds
