#pragma once
// The per-user folder where the running editor listens for later launches;
// the editor owns the socket, the command-line client only looks for it.
#include <string>

#include "base/result.h"

namespace ovra {

inline constexpr const char* APP_ID = "com.ovra.sound";

// $XDG_RUNTIME_DIR/ovrasound, else /tmp/ovrasound-<uid>: created 0700 when
// missing, and refused unless it is a real folder of ours that only we can enter.
Result<std::string> instance_folder();

// The listening socket of the instance named `app_id` in that folder.
std::string instance_socket(const std::string& folder, const std::string& app_id);

}  // namespace ovra
