#include "sounds/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/os_error.h"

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

}  // namespace

std::string persist_error(int code) { return "failed to persist temporary file: " + os_error_text(code); }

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

}  // namespace ovra::sounds
