/*
 * Both functions resolve the path through open_save_target. The check then looks only at the
 * folder and the existing name. The write checks the bytes and the size limit, then hands them to
 * atomic_write in the mode that overwrite picks.
 */
#include "sounds/automation_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "sounds/atomic_write.h"

namespace ovra::sounds {

Status check_automation_wav_path(const std::string& path, bool overwrite) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  if (auto wav = check_wav_name(target->path); !wav) return wav;
  // What the write would find only after the export, with the texts it gives.
  const int folder = target->folder.get();
  // AT_EACCESS checks with the effective ids. The folder needs write permission to add the
  // temporary file and search permission to reach it.
  if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(last_os_error());
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link at the name count as an existing entry, whatever it
  // points to.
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
