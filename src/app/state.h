#pragma once
// The state the page's commands, the agent transports and the setup hook share
// for the whole run.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "automation/bridge.h"
#include "base/machine_memory.h"
#include "base/result.h"
#include "sounds/files.h"
#include "sounds/pending_writes.h"
#include "sounds/read_ahead.h"

namespace ovra {

using UrlOpener = std::function<Status(const std::string& url)>;

// Shared for the whole run; never recreated.
struct AppState {
  std::shared_ptr<automation::Bridge> bridge;
  std::shared_ptr<sounds::SoundFiles> files;
  std::shared_ptr<sounds::OpenRequests> open_requests;
  // Saves whose bytes are written into place while the page sends them.
  std::shared_ptr<sounds::PendingWrites> writes = std::make_shared<sounds::PendingWrites>();
  // The launch's first file, copied while the page starts.
  std::shared_ptr<sounds::ReadAhead> read_ahead = std::make_shared<sounds::ReadAhead>();
  // Bytes of samples the editor can hold, from the machine at start-up.
  std::uint64_t sample_budget = std::numeric_limits<std::uint64_t>::max();
  // How the page's reads of sound files are held to it.
  sounds::ReadRules page_read_rules() const { return {.sample_limit = sample_budget}; }
  MachineMemory memory;
  UrlOpener open_url;    // the default browser
  std::string web_host;  // the maker's web site
};

}  // namespace ovra
