#pragma once
// Where the program's companion files are: beside the executable in a build
// tree, or in <prefix>/share/ovrasound once installed with bin/ beside it.
#include <string>
#include <string_view>

#include "base/result.h"

namespace ovra {

// The running executable's path (from /proc/self/exe, without the kernel's
// " (deleted)" once the file was replaced), or the system's text.
Result<std::string> executable_path();

// `name` beside `exe` when it exists there, else in ../share/ovrasound when it
// exists there; when neither does, the path beside `exe` (for messages).
// Empty when `exe` has no folder.
std::string installed_path(const std::string& exe, std::string_view name);

}  // namespace ovra
