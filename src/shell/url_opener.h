#pragma once
#include <string>

#include "base/result.h"

namespace ovra::shell {

// Hands an https address to the default browser. Any other scheme is refused;
// a failure is the system's message. No shell is involved. Main thread.
Status open_in_shell(const std::string& url);

}  // namespace ovra::shell
