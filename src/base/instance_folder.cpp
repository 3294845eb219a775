/*
 * Chooses the per-user runtime folder, creating it or checking an existing one before use, and
 * names the instance socket inside it.
 */
#include "base/instance_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"

namespace ovra {

Result<std::string> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative XDG_RUNTIME_DIR falls back to /tmp with the user id.
  const std::string folder = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/ovrasound"
                                                                     : "/tmp/ovrasound-" + std::to_string(getuid());
  // EEXIST is accepted because the folder may already be there; the checks below decide whether it
  // is usable.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error());
  }
  struct stat st {};
  // lstat does not follow a symlink, so a link in place of the folder fails the S_ISDIR test.
  if (lstat(folder.c_str(), &st) != 0) return fail("cannot use " + folder + ": " + last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return fail(folder + " is not a folder of this user; running without the single-instance check.");
  }
  // Group or other permission bits are stripped rather than refused.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return fail("cannot restrict " + folder + ": " + last_os_error());
  }
  return folder;
}

std::string instance_socket(const std::string& folder, const std::string& app_id) {
  return folder + "/" + app_id + ".sock";
}

}  // namespace ovra
