#include "sounds/write.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/utf8.h"

namespace ovra::sounds {
namespace {

constexpr std::size_t WRITE_PIECE = std::size_t{8} << 20;

// A write past the file-size limit must fail with EFBIG, not kill the program
// and leave a half-written temporary file behind.
void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

std::string temp_name() {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  unsigned char noise[12] = {};
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
    // No entropy yet: the pid and a counter still make names that O_EXCL can settle.
    const std::uint64_t mix = (static_cast<std::uint64_t>(getpid()) << 32) ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(mix >> (i % 8 * 8));
  }
  std::string name(TEMP_PREFIX);
  for (unsigned char c : noise) name.push_back(LETTERS[c % (sizeof LETTERS - 1)]);
  name.append(TEMP_SUFFIX);
  return name;
}

std::string persist_error(int code) { return "failed to persist temporary file: " + os_error_text(code); }
std::string persist_error() { return persist_error(errno); }

}  // namespace

Result<AtomicWrite> AtomicWrite::begin(const SaveTarget& target, WriteMode mode) {
  ignore_file_size_signal();
  AtomicWrite w;
  w.folder_ = target.folder.get();
  w.name_ = target.name;
  w.mode_ = mode;
  const int folder = w.folder_;
  // A replaced file keeps its permission bits; the temporary file stays
  // private until it has them. A new file gets the mode any new file gets.
  struct stat old {};
  w.keep_mode_ = mode == WriteMode::replace && fstatat(folder, w.name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(old.st_mode);
  w.old_mode_ = old.st_mode & 07777;
  for (int attempt = 0;; ++attempt) {
    w.temp_ = temp_name();
    w.file_.reset(openat(folder, w.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         w.keep_mode_ ? 0600 : 0666));
    if (w.file_) break;
    if (errno != EEXIST || attempt == 100) return fail(last_os_error());
  }
  return w;
}

AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      mode_(other.mode_),
      keep_mode_(other.keep_mode_),
      old_mode_(other.old_mode_),
      temp_(std::exchange(other.temp_, std::string())),
      file_(std::move(other.file_)) {}

AtomicWrite::~AtomicWrite() { discard(); }

void AtomicWrite::discard() {
  if (temp_.empty()) return;
  file_.reset();
  unlinkat(folder_, temp_.c_str(), 0);
  temp_.clear();
}

Status AtomicWrite::discard(std::string message) {
  discard();
  return fail(std::move(message));
}

Status AtomicWrite::write(Bytes bytes) {
  // Large files are written in pieces whose write-back starts at once; pieces
  // already on the disk leave the page cache, so a big save neither waits for
  // all of its data at the fsync nor floods the cache beside the old file.
  // Errors here show again at the fsync, which decides.
  std::size_t done = 0, settled = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(file_.get(), bytes.data() + done, std::min(bytes.size() - done, WRITE_PIECE));
    if (put < 0) {
      if (errno == EINTR) continue;
      return discard(last_os_error());
    }
    const std::size_t start = done;
    done += static_cast<std::size_t>(put);
    sync_file_range(file_.get(), static_cast<off_t>(start), static_cast<off_t>(done - start), SYNC_FILE_RANGE_WRITE);
    if (start - settled >= WRITE_PIECE) {
      const auto offset = static_cast<off_t>(settled), length = static_cast<off_t>(start - settled);
      sync_file_range(file_.get(), offset, length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      posix_fadvise(file_.get(), offset, length, POSIX_FADV_DONTNEED);
      settled = start;
    }
  }
  return {};
}

Status AtomicWrite::commit(const std::function<void()>& before_rename) {
  if (temp_.empty()) return fail("The write is already over.");
  const int folder = folder_;
  const char* name = name_.c_str();
  // The mode is set before the fsync so that it reaches the disk with the data.
  if (keep_mode_ && fchmod(file_.get(), old_mode_) != 0) return discard(persist_error());
  if (fsync(file_.get()) != 0) return discard(last_os_error());
  if (before_rename) before_rename();

  if (mode_ == WriteMode::replace) {
    if (renameat(folder, temp_.c_str(), folder, name) != 0) return discard(persist_error());
  } else if (renameat2(folder, temp_.c_str(), folder, name, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return discard(persist_error());
    // No RENAME_NOREPLACE on this filesystem: a hard link refuses an existing name too.
    if (linkat(folder, temp_.c_str(), folder, name, 0) != 0) return discard(persist_error());
    unlinkat(folder, temp_.c_str(), 0);
  }
  file_.reset();
  temp_.clear();

  // The rename should reach the disk too, but the file is replaced once it is
  // done: a folder that cannot be flushed (some shares cannot) is no failure.
  UniqueFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)fsync(dir.get());
  return {};
}

Status atomic_write(const SaveTarget& target, Bytes bytes, WriteMode mode, const std::function<void()>& before_rename) {
  auto write = AtomicWrite::begin(target, mode);
  if (!write) return write.failure();
  if (auto put = write->write(bytes); !put) return put;
  return write->commit(before_rename);
}

Result<std::string> sound_path_header(std::optional<std::string_view> header) {
  if (!header) return fail("The sound's path is missing.");
  const auto bytes = base64_decode(*header);
  if (!bytes) return fail("The sound's path is damaged.");
  std::string path(bytes->begin(), bytes->end());
  if (!is_valid_utf8(path)) return fail("The sound's path is damaged.");
  return path;
}

Result<std::string> write_request_path(const WriteSoundRequest& request) {
  auto path = sound_path_header(request.path_header);
  if (!path) return path;
  if (!request.body) return fail("The sound to save is missing.");
  return path;
}

namespace {

Result<SaveTarget> granted_target(SoundFiles& files, const std::string& path) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  const auto granted = is_granted(files, target->path);
  if (!granted) return granted.failure();
  if (!*granted) return fail("Choose the sound with Open or Save As before saving to it.");
  return target;
}

Status check_content(const std::string& path, Bytes bytes) {
  return file_extension(path) == PROJECT_EXTENSION ? validate_project(path, bytes) : check_wav_bytes(path, bytes);
}

}  // namespace

Result<SoundHandle> write_sound_blocking(SoundFiles& files, const std::string& path, Bytes bytes) {
  auto target = granted_target(files, path);
  if (!target) return target.failure();
  if (const Status content = check_content(target->path, bytes); !content) return content.failure();
  if (auto written = atomic_write(*target, bytes, WriteMode::replace); !written) return written.failure();
  return sound_handle_from_path(target->path);
}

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
  UniqueFd fd(fcntl(write->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  auto entry = std::make_unique<Entry>(Entry{std::move(*target), std::move(*write), now});
  std::string id = random_hex(16);
  std::lock_guard lock(mutex_);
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
  if (static_cast<std::uint64_t>(st.st_size) != length) return fail("The sound to save arrived incomplete.");
  // The checks read what they need of the written file through a mapping.
  if (length > 0) {
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, entry->write.fd(), 0);
    if (mapped == MAP_FAILED) return fail(last_os_error());
    const Status content = check_content(entry->target.path, Bytes(static_cast<const std::uint8_t*>(mapped), length));
    munmap(mapped, length);
    if (!content) return content.failure();
  } else if (const Status content = check_content(entry->target.path, Bytes()); !content) {
    return content.failure();
  }
  if (auto done = entry->write.commit(); !done) return done.failure();
  return sound_handle_from_path(entry->target.path);
}

void PendingWrites::cancel(const std::string& id) { take(id); }

std::size_t PendingWrites::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Status check_automation_wav_path(const std::string& path, bool overwrite) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  if (auto wav = check_wav_name(target->path); !wav) return wav;
  // What the write would find only after the export, with the texts it gives.
  const int folder = target->folder.get();
  if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(last_os_error());
  struct stat st {};
  if (fstatat(folder, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : fail(persist_error());
  }
  if (!overwrite) return fail(persist_error(EEXIST));
  if (S_ISDIR(st.st_mode)) return fail(persist_error(EISDIR));
  return {};
}

Result<std::uint64_t> write_automation_wav(const std::string& path, Bytes bytes, bool overwrite) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  if (auto wav = check_wav_bytes(target->path, bytes); !wav) return wav.failure();
  if (bytes.size() > AUTOMATION_WAV_LIMIT)
    return fail(std::string("Automation WAV exports are limited to ") + facts::MAX_AUTOMATION_AUDIO_TEXT + ".");
  const auto mode = overwrite ? WriteMode::replace : WriteMode::no_clobber;
  if (auto written = atomic_write(*target, bytes, mode); !written) return written.failure();
  return static_cast<std::uint64_t>(bytes.size());
}

}  // namespace ovra::sounds
