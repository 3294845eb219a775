#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sounds/files.h"

namespace ovra::sounds {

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

}  // namespace ovra::sounds
