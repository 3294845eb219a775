#include "ffmpeg/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/os_error.h"
#include "base/utf8.h"

namespace ovra::ffmpeg {
namespace {

bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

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

Result<std::string> ffmpeg_folder(const std::optional<std::string>& env_dir, const Result<std::string>& exe) {
  if (env_dir) return *env_dir;
  if (!exe) return exe.failure();
  const std::filesystem::path parent = std::filesystem::path(*exe).parent_path();
  if (parent.empty()) return fail("No app folder");
  return (parent / "ffmpeg").string();
}

Result<std::string> find_ffmpeg_in(const std::string& folder) {
  // path("") / "bin" is "bin": an empty folder means the working folder.
  const std::filesystem::path base(folder);
  std::string candidate = (base / "bin" / "ffmpeg").string();
  if (!is_file(candidate)) candidate = (base / "ffmpeg").string();
  if (is_file(candidate)) return candidate;
  return fail("FFmpeg is missing. Place an LGPL build in " + lossy_utf8(folder) +
              "/bin, or set OVRASOUND_FFMPEG_DIR. See ffmpeg/README.md.");
}

Result<std::string> find_ffmpeg() {
  std::optional<std::string> env_dir;
  if (const char* value = std::getenv(FFMPEG_DIR_VARIABLE)) env_dir = value;
  // The executable is only looked up when the variable is unset.
  const Result<std::string> exe = env_dir ? Result<std::string>(std::string()) : executable_path();
  auto folder = ffmpeg_folder(env_dir, exe);
  if (!folder) return folder.failure();
  return find_ffmpeg_in(*folder);
}

}  // namespace ovra::ffmpeg
