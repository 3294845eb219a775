#pragma once
// How many bytes of samples a sound file would hold once the page decoded it,
// as its headers declare, so that a file too large for the editor is refused
// before its bytes are read.
#include <cstdint>

#include "base/result.h"

namespace ovra::sounds {

// The page holds every sample as a 32-bit float.
inline constexpr std::uint64_t SAMPLE_BYTES = 4;

// The bytes of samples the open regular file `fd`, `size` bytes long, would
// hold: a WAV's data chunk (cut to the file, as the page reads it) in whole
// frames of its channels; a FLAC's frames from its stream information, at
// its own rate. Any file's own size is a floor: every compressed format the
// web view decodes yields more bytes of floats than it takes on disk, and a
// file the page gathers whole costs its size besides. Reads at fixed offsets.
Result<std::uint64_t> declared_sample_bytes(int fd, std::uint64_t size);

}  // namespace ovra::sounds
