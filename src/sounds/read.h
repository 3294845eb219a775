#pragma once
// The one native reader of sound and project files: extension test, whole
// read of a regular file, project test, then the grant of its canonical path.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/facts.h"
#include "base/result.h"
#include "base/sealed_file.h"
#include "sounds/checks.h"
#include "sounds/files.h"

namespace ovra::sounds {

// One byte more than the largest valid project, so an oversized file is read
// only that far before its size is refused. Audio files have no read limit.
inline constexpr std::uint64_t PROJECT_READ_LIMIT = PROJECT_SIZE_LIMIT + 1;

inline constexpr const char* NOT_REGULAR_FILE_ERROR = "The sound's path must name a regular file.";

// How far a read trusts the path and the file: an agent's path is resolved
// before its extension counts (a link named x.wav may lead anywhere), and an
// agent's read stops at a byte count whatever the file's length says (procfs
// files say 0 and may never end).
struct ReadRules {
  bool resolved_name = false;  // the file the path leads to must pass the extension test too
  std::uint64_t read_limit = std::numeric_limits<std::uint64_t>::max();
};

// The file's bytes; grants its canonical path in `set` only after a complete
// read (and, for a project, a passed test).
Result<std::vector<std::uint8_t>> read_sound_bytes(const std::string& path, SoundFiles& set,
                                                   const ReadRules& rules = {});
// The same read, checks and grant, into a sealed memory file: the bytes go
// from the file to shared memory without a copy in this process.
Result<SealedFile> read_sound_file_sealed(const std::string& path, SoundFiles& set, const ReadRules& rules = {});

}  // namespace ovra::sounds
