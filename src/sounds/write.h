#pragma once
// All-or-nothing writes: a temporary file beside the target, flushed to disk
// and renamed over it. Until the rename the target is untouched; on any
// failure the temporary file is removed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/facts.h"
#include "base/result.h"
#include "sounds/checks.h"
#include "sounds/files.h"

namespace ovra::sounds {

// Largest WAV an agent's save_sound may write.
inline constexpr std::uint64_t AUTOMATION_WAV_LIMIT = facts::MAX_AUTOMATION_AUDIO;

// Temporary files are named TEMP_PREFIX + random letters + TEMP_SUFFIX.
inline constexpr std::string_view TEMP_PREFIX = ".ovrasound-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

enum class WriteMode { replace, no_clobber };

// Writes bytes under target.name inside target.folder. `before_rename` runs
// once the temporary file is flushed (tests use it to race the rename).
Status atomic_write(const SaveTarget& target, Bytes bytes, WriteMode mode,
                    const std::function<void()>& before_rename = {});

// The write_sound_file command's request as the command surface hands it on.
struct WriteSoundRequest {
  std::optional<std::string_view> path_header;  // x-ovra-path: Base64 of the UTF-8 path
  std::optional<Bytes> body;                    // nullopt when JSON arguments came instead
};

// The request checks that run before any file work: the decoded path.
Result<std::string> write_request_path(const WriteSoundRequest& request);

// The page's save: granted targets only, checked content, replace mode.
Result<SoundHandle> write_sound_blocking(SoundFiles& files, const std::string& path, Bytes bytes);

// What write_automation_wav would refuse before a byte is written, asked
// before the WAV is made: the path and name checks, a folder this process
// cannot write in, an existing target without `overwrite`, a folder as the
// target; with the texts the write gives. The write checks again.
Status check_automation_wav_path(const std::string& path, bool overwrite);

// The agent's WAV copy: no grant needed, at most AUTOMATION_WAV_LIMIT bytes;
// replaces an existing file only when `overwrite`. Returns the byte count.
Result<std::uint64_t> write_automation_wav(const std::string& path, Bytes bytes, bool overwrite);

}  // namespace ovra::sounds
