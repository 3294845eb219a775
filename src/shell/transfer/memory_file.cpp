/*
 * Makes, fills, reads and seals memfd memory files with plain descriptor calls, turning the OS
 * error into a failure. A file is either written and sealed in one step by sealed_memory_file, or
 * made at full size by empty_memory_file, filled at offsets with write_memory_file and then
 * sealed. Reads and positioned writes use pread and pwrite, so they never move the descriptor's
 * shared offset.
 */
#include "shell/transfer/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace ovra::shell {

namespace {

// With all four seals set, the size and contents can no longer change and no further seal can be
// added.
constexpr int ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

}  // namespace

Result<int> sealed_memory_file(const char* data, std::size_t size) {
  UniqueFd fd(::memfd_create("ovra-transfer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(last_os_error());
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(fd.get(), data + at, size - at);
    // An interrupted write is retried; a zero-byte write counts as a failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(last_os_error());
    at += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, ALL_SEALS) != 0) return fail(last_os_error());
  return fd.release();
}

Result<std::size_t> memory_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return static_cast<std::size_t>(st.st_size);
}

Status read_memory_file(int fd, char* dst, std::size_t size) { return read_memory_file_at(fd, dst, size, 0); }

Status read_memory_file_at(int fd, char* dst, std::size_t size, std::size_t offset) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, dst + at, size - at, static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    // End of file before `size` bytes means the file is shorter than the caller expected.
    if (n == 0) return fail(std::string("The transfer arrived incomplete."));
    at += static_cast<std::size_t>(n);
  }
  return {};
}

Result<int> empty_memory_file(std::size_t size) {
  UniqueFd fd(::memfd_create("ovra-transfer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(last_os_error());
  // ftruncate extends the file with zero bytes, so any part never written reads as zero.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail(last_os_error());
  return fd.release();
}

Status write_memory_file(int fd, std::size_t offset, const char* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(last_os_error());
    at += static_cast<std::size_t>(n);
  }
  return {};
}

Status seal_memory_file(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, ALL_SEALS) != 0) return fail(last_os_error());
  return {};
}

}  // namespace ovra::shell
