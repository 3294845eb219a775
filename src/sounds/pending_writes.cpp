/*
 * Holds each streamed save between begin and finish in a map keyed by a random id, each Entry
 * owning the held-open target and its uncommitted AtomicWrite. begin checks the grant and the
 * name, starts the temporary file and hands the page a duplicate descriptor; finish takes the
 * entry out of the map, checks the written size and content, then commits. Because take removes
 * the entry before any check, a failed finish or a cancel drops the entry and its unfinished
 * write.
 */
#include "sounds/pending_writes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "base/mapping.h"
#include "base/os_error.h"
#include "base/random.h"
#include "sounds/atomic_write.h"
#include "sounds/page_saves.h"

namespace ovra::sounds {

struct PendingWrites::Entry {
  SaveTarget target;
  AtomicWrite write;
  Clock::time_point begun;
};

PendingWrites::PendingWrites() = default;
PendingWrites::~PendingWrites() = default;

Result<PendingWrites::Begun> PendingWrites::begin(SoundFiles& files, const std::string& path, Clock::time_point now) {
  auto target = granted_target(files, path);
  if (!target) return target.failure();
  // The content is checked once it is all there; a name it could never pass fails now.
  if (file_extension(target->path) != PROJECT_EXTENSION) {
    if (auto name = check_wav_name(target->path); !name) return name.failure();
  }
  auto write = AtomicWrite::begin(*target, WriteMode::replace);
  if (!write) return write.failure();
  // A close-on-exec duplicate: the page may close its copy without closing the one finish later
  // stats, maps and commits.
  UniqueFd fd(fcntl(write->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  auto entry = std::make_unique<Entry>(Entry{std::move(*target), std::move(*write), now});
  // The id is made before the lock is taken, keeping the hold short.
  std::string id = random_hex(16);
  std::lock_guard lock(mutex_);
  // Stale entries are swept only here: one begun at t is dropped by a begin at t + 121 s, and
  // erasing it destroys its AtomicWrite.
  std::erase_if(entries_, [now](const auto& e) { return now - e.second->begun > IDLE; });
  entries_.emplace(id, std::move(entry));
  return Begun{std::move(id), std::move(fd)};
}

std::unique_ptr<PendingWrites::Entry> PendingWrites::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

Result<SoundHandle> PendingWrites::finish(const std::string& id, std::uint64_t length) {
  const auto entry = take(id);
  if (!entry) return fail("The save is no longer there.");
  struct stat st {};
  if (fstat(entry->write.fd(), &st) != 0) return fail(last_os_error());
  // A size shorter or longer than `length` fails; the entry is already out of the map, so that
  // save cannot be finished again.
  if (static_cast<std::uint64_t>(st.st_size) != length) return fail("The sound to save arrived incomplete.");
  // The checks read what they need of the written file through a mapping.
  const auto mapped = Mapping::of(entry->write.fd(), static_cast<std::size_t>(length));
  if (!mapped) return mapped.failure();
  if (const Status content = check_content(entry->target.path, Bytes(mapped->data(), mapped->size())); !content) {
    return content.failure();
  }
  if (auto done = entry->write.commit(); !done) return done.failure();
  return sound_handle_from_path(entry->target.path);
}

// The taken entry is destroyed as the returned pointer goes; an unknown or already taken id does
// nothing.
void PendingWrites::cancel(const std::string& id) { take(id); }

std::size_t PendingWrites::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ovra::sounds
