#pragma once
// The one native reader of sound and project files: extension test of the
// name and of the file it leads to, test of its first bytes, read of a
// regular file to the size it had when the read began, project test, then the
// grant of its canonical path.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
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

// An agent's read stops at a byte count, below the file's size when the file
// is too large for it; the caller then refuses the size. A sound that declares
// more bytes of samples than `sample_limit` is refused before it is read,
// with `sample_limit_error` when one is given, else the editor's own text.
struct ReadRules {
  std::uint64_t read_limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sample_limit = std::numeric_limits<std::uint64_t>::max();
  const char* sample_limit_error = nullptr;
  bool operator==(const ReadRules&) const = default;
};

// An open regular file's first `size` bytes, `size` being what fstat said
// when the read began, or its first `limit` bytes when it is larger. Memory
// stays bounded by that size: a file that yields more (one that grew, or a
// kernel file that says 0) fails with the system's input/output error. A file
// that shrank gives what it still holds.
Result<std::vector<std::uint8_t>> read_sized(int fd, std::uint64_t size,
                                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
Result<SealedFile> read_sized_sealed(int fd, std::uint64_t size,
                                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Which file a descriptor reads and how it stands: a file written to,
// replaced or touched since has another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> identity_of(int fd);

// A sound file copied into shared memory before anyone asked for it: the
// file's canonical path, the rules it was read by and the file as it stood
// throughout the copy. Nothing is granted for it.
struct EarlyCopy {
  std::string canonical;
  ReadRules rules;
  FileIdentity identity;
  SealedFile sealed;
};
Result<EarlyCopy> copy_sound_file_early(const std::string& path, const ReadRules& rules);

// The copy made earlier of the file `canonical`, now `identity`, read by
// `rules`, when it is still that file; else nothing, and the file is read anew.
using EarlierCopy = std::function<std::optional<SealedFile>(const std::string& canonical, const FileIdentity& identity,
                                                            const ReadRules& rules)>;

// The file's bytes; grants its canonical path in `set` only after a complete
// read (and, for a project, a passed test).
Result<std::vector<std::uint8_t>> read_sound_bytes(const std::string& path, SoundFiles& set,
                                                   const ReadRules& rules = {});
// The same read, checks and grant, into a sealed memory file: the bytes go
// from the file to shared memory without a copy in this process.
// With `earlier`, the checks are made as always, and its copy stands in for the read.
Result<SealedFile> read_sound_file_sealed(const std::string& path, SoundFiles& set, const ReadRules& rules = {},
                                          const EarlierCopy& earlier = {});

}  // namespace ovra::sounds
