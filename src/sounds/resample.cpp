/*
 * Checks a resample request and runs it. parse_resample_rate turns the header into a bounded
 * 32-bit rate, and check_resample_request adds the body, WAV-content and size checks in that
 * order. resample_blocking probes FFmpeg before piping the body through the fixed arguments.
 */
#include "sounds/resample.h"

#include <limits>

#include "base/facts.h"

namespace ovra::sounds {
namespace {

Failure invalid_rate() { return Failure{"Invalid sample rate"}; }

}  // namespace

Result<std::uint32_t> parse_resample_rate(const std::optional<std::string_view>& header) {
  if (!header) return invalid_rate();
  std::string_view text = *header;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    // Tab is the only control byte let through here; any byte outside printable ASCII fails before
    // digits are read.
    if (code != '\t' && (code < 32 || code > 126)) return invalid_rate();
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid_rate();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid_rate();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: "4294967296" fails at its last
    // digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return invalid_rate();
  }
  if (value < facts::MIN_SAMPLE_RATE || value > facts::MAX_SAMPLE_RATE) return invalid_rate();
  return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> check_resample_request(const std::optional<std::string_view>& rate_header,
                                             const std::optional<Bytes>& body) {
  auto rate = parse_resample_rate(rate_header);
  if (!rate) return rate;
  if (!body) return fail("WAV input missing");
  // The fixed name leaves only the content test of the WAV check.
  if (auto wav = check_wav_bytes("processing.wav", *body); !wav) return wav.failure();
  // Tested after the content, so an oversized non-WAV body gets the WAV failure text.
  if (body->size() > MAX_RESAMPLE_INPUT) return fail("Input exceeds 128 MiB");
  return rate;
}

std::vector<std::string> resample_arguments(std::uint32_t rate) {
  // Reads WAV from stdin, keeps the first audio stream only, and writes a float WAV at `rate` to
  // stdout.
  return {"-nostdin", "-v",    "error", "-protocol_whitelist", "pipe", "-f",        "wav", "-i",  "pipe:0",
          "-map",     "0:a:0", "-ar",   std::to_string(rate),  "-c:a", "pcm_f32le", "-f",  "wav", "pipe:1"};
}

Result<std::vector<std::uint8_t>> resample_blocking(Bytes body, std::uint32_t rate, const ffmpeg::RunLimits& limits) {
  // The probe runs for every resample: a build swapped meanwhile is tested again.
  if (auto probe = ffmpeg::probe_ffmpeg(limits); !probe) return probe.failure();
  return ffmpeg::run_ffmpeg(resample_arguments(rate), body, limits);
}

Result<ffmpeg::FfmpegInfo> ffmpeg_info_blocking(const ffmpeg::RunLimits& limits) {
  return ffmpeg::probe_ffmpeg(limits);
}

}  // namespace ovra::sounds
