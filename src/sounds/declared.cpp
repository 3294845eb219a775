#include "sounds/declared.h"

#include <algorithm>

#include "sounds/file_window.h"

namespace ovra::sounds {
namespace {

constexpr std::uint32_t UNSIZED_DATA = 0xFFFFFFFF;

// Walks the chunks as the page's reader does; the last data chunk is the one
// it reads, with the format known at that point.
Result<std::uint64_t> wav_samples(FileWindow& window, std::uint64_t size) {
  std::uint64_t channels = 0;
  std::uint64_t stride = 0;
  std::uint64_t samples = 0;
  for (std::uint64_t offset = 12; offset + 8 <= size;) {
    auto header = window.at(offset, 8);
    if (!header) return header.failure();
    if (*header == nullptr) break;
    const std::uint64_t body = offset + 8;
    std::uint64_t length = le32(*header + 4);
    const bool data = starts(*header, "data");
    if (body + length > size || (data && (length == 0 || length == UNSIZED_DATA))) length = size - body;
    if (starts(*header, "fmt ") && length >= 16) {
      auto format = window.at(body, 16);
      if (!format) return format.failure();
      if (*format == nullptr) break;
      channels = le16(*format + 2);
      const std::uint64_t width = (le16(*format + 14) + 7) / 8;
      stride = std::max<std::uint64_t>({le16(*format + 12), channels * width, 1});
    } else if (data && channels > 0) {
      samples = length / stride * channels;
    }
    offset = body + length + (length & 1);
  }
  return samples * SAMPLE_BYTES;
}

// STREAMINFO's total frames (0 when the encoder did not know them).
Result<std::uint64_t> flac_samples(FileWindow& window) {
  auto info = window.at(4, 4 + 34);
  if (!info) return info.failure();
  const std::uint8_t* b = *info;
  if (b == nullptr || (b[0] & 0x7F) != 0) return std::uint64_t{0};
  const std::uint8_t* s = b + 4;
  const std::uint64_t channels = ((s[12] >> 1) & 7) + 1;
  const std::uint64_t frames = (std::uint64_t{s[13] & 15u} << 32) | (std::uint64_t{s[14]} << 24) |
                               (std::uint64_t{s[15]} << 16) | (std::uint64_t{s[16]} << 8) | s[17];
  return frames * channels * SAMPLE_BYTES;
}

}  // namespace

Result<std::uint64_t> declared_sample_bytes(int fd, std::uint64_t size) {
  FileWindow window(fd, size);
  auto head = window.at(0, 12);
  if (!head) return head.failure();
  std::uint64_t declared = 0;
  if (*head != nullptr && starts(*head, "RIFF") && starts(*head + 8, "WAVE")) {
    auto samples = wav_samples(window, size);
    if (!samples) return samples.failure();
    // A WAV is decoded as it arrives: only its samples are held.
    return *samples;
  }
  if (*head != nullptr && starts(*head, "fLaC")) {
    auto samples = flac_samples(window);
    if (!samples) return samples.failure();
    declared = *samples;
  }
  return std::max(declared, size);
}

}  // namespace ovra::sounds
