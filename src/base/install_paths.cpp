#include "base/install_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/os_error.h"

namespace ovra {
namespace {

// Once the program file was replaced (an update, a rebuild) while running,
// the kernel names the old one "<path> (deleted)"; the program is still
// reached at <path>. A file that really has that name and is this program
// keeps it.
std::string without_deleted_mark(std::string link) {
  constexpr std::string_view mark = " (deleted)";
  if (!link.ends_with(mark)) return link;
  struct stat self {};
  struct stat named {};
  if (::stat("/proc/self/exe", &self) == 0 && ::stat(link.c_str(), &named) == 0 && self.st_dev == named.st_dev &&
      self.st_ino == named.st_ino)
    return link;
  link.resize(link.size() - mark.size());
  return link;
}

}  // namespace

Result<std::string> executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(last_os_error());
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return without_deleted_mark(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);  // possibly cut off: try a larger buffer
  }
}

std::string installed_path(const std::string& exe, std::string_view name) {
  const std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  if (folder.empty()) return {};
  const std::string beside = (folder / name).string();
  const std::string shared = (folder.parent_path() / "share" / "ovrasound" / name).string();
  struct stat entry {};
  if (::lstat(beside.c_str(), &entry) == 0) return beside;
  if (::lstat(shared.c_str(), &entry) == 0) return shared;
  return beside;
}

}  // namespace ovra
