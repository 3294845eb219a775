/*
 * Finds the FFmpeg executable. The folder is the one named by the environment variable when that
 * is set, otherwise an "ffmpeg" folder from installed_path beside the program. bin/ffmpeg is tried
 * before ffmpeg, and only a regular file counts. Nothing is remembered between calls.
 */
#include "ffmpeg/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/install_paths.h"
#include "base/utf8.h"

namespace ovra::ffmpeg {
namespace {

bool is_file(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory or a broken
  // link does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<std::string> ffmpeg_folder(const std::optional<std::string>& env_dir, const Result<std::string>& exe) {
  // A set variable wins even when it is empty, and the empty folder then means the working folder.
  if (env_dir) return *env_dir;
  if (!exe) return exe.failure();
  std::string folder = installed_path(*exe, "ffmpeg");
  if (folder.empty()) return fail("No app folder");
  return folder;
}

Result<std::string> find_ffmpeg_in(const std::string& folder) {
  // path("") / "bin" is "bin": an empty folder means the working folder.
  const std::filesystem::path base(folder);
  std::string candidate = (base / "bin" / "ffmpeg").string();
  // Only when bin/ffmpeg is not a file is the folder itself tried.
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
