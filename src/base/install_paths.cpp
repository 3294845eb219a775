#include "base/install_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/os_error.h"

namespace ovra {

Result<std::string> executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(last_os_error());
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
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
