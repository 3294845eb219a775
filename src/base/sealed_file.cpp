#include "base/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace ovra {
namespace {

constexpr std::size_t MAX_SEND_CALL = std::size_t{1} << 30;

// Through this process, for sources the kernel cannot send from (procfs).
Status copy_by_reading(int source, int target, std::uint64_t& copied, std::uint64_t limit) {
  std::uint8_t buffer[65536];
  while (copied < limit) {
    const ssize_t got =
        ::read(source, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - copied)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const ssize_t n = ::write(target, buffer + at, static_cast<std::size_t>(got - at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_os_error());
      at += n;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Result<SealedFile> SealedFile::copy_of(int source, std::uint64_t limit) {
  SealedFile out;
  out.fd_.reset(::memfd_create("ovra-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.fd_) return fail(last_os_error());
  // Page cache to memory file without passing through this process: several
  // times faster than filling a mapping here, page fault by page fault.
  std::uint64_t copied = 0;
  while (copied < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, MAX_SEND_CALL));
    const ssize_t n = ::sendfile(out.fd_.get(), source, nullptr, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL) {
        if (auto read = copy_by_reading(source, out.fd_.get(), copied, limit); !read) return read.failure();
        break;
      }
      return fail(last_os_error());
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fcntl(out.fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return fail(last_os_error());
  }
  // Read here only when the extension cannot take it: mapped, not touched.
  auto mapped = Mapping::of(out.fd_.get(), static_cast<std::size_t>(copied));
  if (!mapped) return mapped.failure();
  out.mapping_ = std::move(*mapped);
  return out;
}

Result<SealedFile> SealedFile::adopt(UniqueFd fd) {
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return fail(last_os_error());
  constexpr int FIXED = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if ((seals & FIXED) != FIXED) return fail(std::string("The transfer is not sealed."));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  SealedFile out;
  out.fd_ = std::move(fd);
  // Read here at once, whole: one call maps the pages far faster than a fault
  // for each.
  auto mapped = Mapping::of(out.fd_.get(), static_cast<std::size_t>(st.st_size), true);
  if (!mapped) return mapped.failure();
  out.mapping_ = std::move(*mapped);
  return out;
}

}  // namespace ovra
