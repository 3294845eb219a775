#pragma once
// The agents' WAV copies: written where an agent names, without a grant.
#include <cstdint>
#include <string>

#include "base/facts.h"
#include "base/result.h"
#include "sounds/checks.h"

namespace ovra::sounds {

// Largest WAV an agent's save_sound may write.
inline constexpr std::uint64_t AUTOMATION_WAV_LIMIT = facts::MAX_AUTOMATION_AUDIO;

// What write_automation_wav would refuse before a byte is written, asked
// before the WAV is made: the path and name checks, a folder this process
// cannot write in, an existing target without `overwrite`, a folder as the
// target; with the texts the write gives. The write checks again.
Status check_automation_wav_path(const std::string& path, bool overwrite);

// The agent's WAV copy: no grant needed, at most AUTOMATION_WAV_LIMIT bytes;
// replaces an existing file only when `overwrite`. Returns the byte count.
Result<std::uint64_t> write_automation_wav(const std::string& path, Bytes bytes, bool overwrite);

}  // namespace ovra::sounds
