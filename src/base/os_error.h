#pragma once
#include <string>

namespace ovra {

// "{system message} (os error {code})": the one way an operating-system
// failure is written for users and agents.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error();

}  // namespace ovra
