#include "sounds/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/huge_pages.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "sounds/budget.h"
#include "sounds/declared.h"
#include "sounds/signature.h"

namespace ovra::sounds {
namespace {

constexpr std::size_t MAX_READ_CALL = std::size_t{1} << 30;

// After `size` bytes, the end must follow. A file that grew meanwhile, or a
// kernel file that says 0 and yields data (possibly without end), fails here,
// so a read never holds more than the size it began with. A read cut at the
// limit is judged by its caller, which refuses the size.
Status ends_at_size(int fd, std::uint64_t size, std::uint64_t limit, std::uint64_t got) {
  if (size > limit || got < size) return {};  // cut at the limit, or shrank meanwhile
  for (;;) {
    // A whole block: some kernel files refuse reads smaller than a record.
    std::uint8_t block[4096];
    const ssize_t more = read(fd, block, sizeof block);
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return fail(last_os_error());
    if (more > 0) return fail(os_error_text(EIO));
    return {};
  }
}

constexpr const char* UNSUPPORTED_FILE_ERROR = "Open an Ovra Sound project or a supported audio file.";

bool audio_extension(std::string_view extension) {
  return std::find(facts::AUDIO_EXTENSIONS.begin(), facts::AUDIO_EXTENSIONS.end(), extension) !=
         facts::AUDIO_EXTENSIONS.end();
}

// A sound file that passed the path, extension and file-type checks, open
// for reading.
struct OpenedSound {
  UniqueFd fd;
  std::string canonical;
  bool project = false;
  std::uint64_t length = 0;
  std::uint64_t limit = 0;
};

Result<OpenedSound> open_sound(const std::string& path, const ReadRules& rules) {
  if (path.empty() || path.front() != '/') return fail("The sound's path must be absolute.");
  const std::string extension = file_extension(path);
  bool project = extension == PROJECT_EXTENSION;
  if (!project && !audio_extension(extension)) return fail(UNSUPPORTED_FILE_ERROR);
  if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));

  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::string canonical(resolved);
  std::free(resolved);
  // A link named x.wav may lead anywhere: the real file decides what kind of
  // file this is, and a link to a file of another kind is refused.
  const std::string real_extension = file_extension(canonical);
  project = real_extension == PROJECT_EXTENSION;
  if (!project && !audio_extension(real_extension)) return fail(UNSUPPORTED_FILE_ERROR);

  // Only regular files: opening a FIFO would wait for a writer, and a device
  // or a socket has no end to read to. Tested before opening and on the open
  // descriptor, in case the name was swapped in between.
  struct stat st {};
  if (stat(canonical.c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(NOT_REGULAR_FILE_ERROR);
  UniqueFd fd(open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return fail(last_os_error());
  if (fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(NOT_REGULAR_FILE_ERROR);

  // Judged by its first bytes before the rest is read: a large file that is
  // no sound is refused at once, with nothing read into memory.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (auto judged = check_first_bytes(fd.get(), length, project); !judged) return judged.failure();
  // And by what it declares: a sound the editor cannot hold is never read.
  if (rules.sample_limit != std::numeric_limits<std::uint64_t>::max()) {
    // A project's body is its layers' samples.
    auto declared = project ? Result<std::uint64_t>(length) : declared_sample_bytes(fd.get(), length);
    if (!declared) return declared.failure();
    if (*declared > rules.sample_limit) {
      if (rules.sample_limit_error != nullptr) return fail(rules.sample_limit_error);
      return fail(too_large_text(path.substr(path.rfind('/') + 1), *declared, rules.sample_limit));
    }
  }

  const std::uint64_t limit = project ? std::min(PROJECT_READ_LIMIT, rules.read_limit) : rules.read_limit;
  return OpenedSound{std::move(fd), std::move(canonical), project, length, limit};
}

// After a complete read: the project test, then the grant.
Status accept_read(OpenedSound& opened, Bytes bytes, SoundFiles& set) {
  if (opened.project) {
    if (auto valid = validate_project(opened.canonical, bytes); !valid) return valid.failure();
  }
  return remember_path(set, std::move(opened.canonical));
}

}  // namespace

Result<std::vector<std::uint8_t>> read_sized(int fd, std::uint64_t size, std::uint64_t limit) {
  const std::uint64_t want = std::min(size, limit);
  std::vector<std::uint8_t> bytes;
  try {
    const auto length = static_cast<std::size_t>(want);
    bytes.reserve(length);
    prefer_huge_pages(bytes.data(), length);
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return fail(os_error_text(ENOMEM));
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + filled, std::min(bytes.size() - filled, MAX_READ_CALL));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;  // shrank meanwhile
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  if (auto ended = ends_at_size(fd, size, limit, filled); !ended) return ended.failure();
  return bytes;
}

Result<SealedFile> read_sized_sealed(int fd, std::uint64_t size, std::uint64_t limit) {
  auto sealed = SealedFile::copy_of(fd, std::min(size, limit));
  if (!sealed) return sealed.failure();
  if (auto ended = ends_at_size(fd, size, limit, sealed->size()); !ended) return ended.failure();
  return sealed;
}

Result<std::vector<std::uint8_t>> read_sound_bytes(const std::string& path, SoundFiles& set, const ReadRules& rules) {
  auto opened = open_sound(path, rules);
  if (!opened) return opened.failure();
  auto bytes = read_sized(opened->fd.get(), opened->length, opened->limit);
  opened->fd.reset();
  if (!bytes) return bytes.failure();
  if (auto accepted = accept_read(*opened, *bytes, set); !accepted) return accepted.failure();
  return bytes;
}

Result<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(last_os_error());
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Result<EarlyCopy> copy_sound_file_early(const std::string& path, const ReadRules& rules) {
  auto opened = open_sound(path, rules);
  if (!opened) return opened.failure();
  auto before = identity_of(opened->fd.get());
  if (!before) return before.failure();
  auto sealed = read_sized_sealed(opened->fd.get(), opened->length, opened->limit);
  if (!sealed) return sealed.failure();
  // A file written to meanwhile may be torn in the copy.
  auto after = identity_of(opened->fd.get());
  if (!after) return after.failure();
  if (*after != *before) return fail(std::string("The file changed while it was read."));
  return EarlyCopy{std::move(opened->canonical), rules, *before, std::move(*sealed)};
}

Result<SealedFile> read_sound_file_sealed(const std::string& path, SoundFiles& set, const ReadRules& rules,
                                          const EarlierCopy& earlier) {
  auto opened = open_sound(path, rules);
  if (!opened) return opened.failure();
  std::optional<SealedFile> copy;
  if (earlier) {
    if (auto identity = identity_of(opened->fd.get())) copy = earlier(opened->canonical, *identity, rules);
  }
  auto sealed =
      copy ? Result<SealedFile>(std::move(*copy)) : read_sized_sealed(opened->fd.get(), opened->length, opened->limit);
  opened->fd.reset();
  if (!sealed) return sealed.failure();
  if (auto accepted = accept_read(*opened, Bytes(sealed->data(), sealed->size()), set); !accepted) {
    return accepted.failure();
  }
  return sealed;
}

}  // namespace ovra::sounds
