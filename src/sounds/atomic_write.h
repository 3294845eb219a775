#pragma once
// All-or-nothing writes: a temporary file beside the target, flushed to disk
// and renamed over it. Until the rename the target is untouched; on any
// failure the temporary file is removed.
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sounds/checks.h"
#include "sounds/files.h"

namespace ovra::sounds {

// Temporary files are named TEMP_PREFIX + random letters + TEMP_SUFFIX.
inline constexpr std::string_view TEMP_PREFIX = ".ovrasound-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

enum class WriteMode { replace, no_clobber };

// One all-or-nothing write in its steps: the temporary file beside the
// target, filled by write() or through fd(), then commit() flushes it and
// renames it over the target. A write dropped before its commit, or failed,
// removes its temporary file. The target's folder must outlive it.
class AtomicWrite {
 public:
  static Result<AtomicWrite> begin(const SaveTarget& target, WriteMode mode);
  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite& operator=(AtomicWrite&&) = delete;
  ~AtomicWrite();

  int fd() const { return file_.get(); }
  Status write(Bytes bytes);
  // `before_rename` runs once the temporary file is flushed (tests use it to race the rename).
  Status commit(const std::function<void()>& before_rename = {});

 private:
  AtomicWrite() = default;
  void discard();
  Status discard(std::string message);

  int folder_ = -1;
  std::string name_;
  WriteMode mode_ = WriteMode::replace;
  bool keep_mode_ = false;
  unsigned old_mode_ = 0;
  std::string temp_;  // empty once renamed or removed
  UniqueFd file_;
};

// Writes bytes under target.name inside target.folder.
Status atomic_write(const SaveTarget& target, Bytes bytes, WriteMode mode,
                    const std::function<void()>& before_rename = {});

// The text of a rename or link that failed with `code` (the last error by
// default), which the checks made before a write give too.
std::string persist_error(int code = errno);

}  // namespace ovra::sounds
