#pragma once
// The page commands that act on the bridge. The shell decodes their
// arguments and runs them on the main thread; none waits for a tool call.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "automation/bridge.h"
#include "base/result.h"

namespace ovra::automation {

// Marks the page ready and wakes every waiting call. Answers null.
void automation_ready(Bridge& bridge);

// Hands the page's reply to the call waiting under `id`; an unknown id is
// discarded. Answers null.
void automation_reply(Bridge& bridge, std::uint64_t id, nlohmann::json reply);

// exe_path, guide_path, http_error, http_running, http_url, stdio.
nlohmann::json automation_info(Bridge& bridge);

}  // namespace ovra::automation
