#pragma once
// All-or-nothing writes: a temporary file beside the target, flushed to disk
// and renamed over it. Until the rename the target is untouched; on any
// failure the temporary file is removed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The write_sound_file command's request as the command surface hands it on.
struct WriteSoundRequest {
  std::optional<std::string_view> path_header;  // x-ovra-path: Base64 of the UTF-8 path
  std::optional<Bytes> body;                    // nullopt when JSON arguments came instead
};

// The decoded path of an x-ovra-path header.
Result<std::string> sound_path_header(std::optional<std::string_view> header);
// The request checks that run before any file work: the decoded path.
Result<std::string> write_request_path(const WriteSoundRequest& request);

// The page's save: granted targets only, checked content, replace mode.
Result<SoundHandle> write_sound_blocking(SoundFiles& files, const std::string& path, Bytes bytes);

// The page's save with its bytes written while they arrive: begin() makes the
// temporary file beside a granted target and gives a descriptor to fill;
// finish() checks what was written, as write_sound_blocking checks its bytes,
// and renames it into place; cancel() or any failure removes it. A write the
// page left alone for IDLE is dropped at the next begin.
class PendingWrites {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds IDLE{120};

  PendingWrites();
  ~PendingWrites();

  struct Begun {
    std::string id;
    UniqueFd fd;  // the temporary file, opened for writing
  };
  Result<Begun> begin(SoundFiles& files, const std::string& path, Clock::time_point now = Clock::now());
  // `length` is the byte count the page wrote.
  Result<SoundHandle> finish(const std::string& id, std::uint64_t length);
  void cancel(const std::string& id);
  std::size_t size() const;

 private:
  struct Entry;
  std::unique_ptr<Entry> take(const std::string& id);

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// What write_automation_wav would refuse before a byte is written, asked
// before the WAV is made: the path and name checks, a folder this process
// cannot write in, an existing target without `overwrite`, a folder as the
// target; with the texts the write gives. The write checks again.
Status check_automation_wav_path(const std::string& path, bool overwrite);

// The agent's WAV copy: no grant needed, at most AUTOMATION_WAV_LIMIT bytes;
// replaces an existing file only when `overwrite`. Returns the byte count.
Result<std::uint64_t> write_automation_wav(const std::string& path, Bytes bytes, bool overwrite);

}  // namespace ovra::sounds
