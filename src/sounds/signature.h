#pragma once
// What a sound file's first bytes must say before the rest of it is read, so
// that a large file that holds no sound costs a few KiB, not its size: a
// project begins with its magic; an audio file with the signature of a
// container the editor reads, whatever its audio extension (the web view's
// decoder goes by the content too).
#include <cstdint>

#include "base/facts.h"
#include "base/result.h"

namespace ovra::sounds {

inline constexpr const char* UNREADABLE_SOUND_ERROR = facts::UNREADABLE_SOUND;

// Nothing, or the failure text: the project damage message for a project,
// UNREADABLE_SOUND_ERROR for audio. Reads at fixed offsets of the open
// regular file `fd`, `size` bytes long; its position is left as it was.
Status check_first_bytes(int fd, std::uint64_t size, bool project);

}  // namespace ovra::sounds
