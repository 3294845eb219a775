#pragma once
// The state the page's commands, the agent transports and the setup hook share
// for the whole run.
#include <functional>
#include <memory>
#include <string>

#include "automation/bridge.h"
#include "base/result.h"
#include "sounds/files.h"

namespace ovra {

using UrlOpener = std::function<Status(const std::string& url)>;

// Shared for the whole run; never recreated.
struct AppState {
  std::shared_ptr<automation::Bridge> bridge;
  std::shared_ptr<sounds::SoundFiles> files;
  std::shared_ptr<sounds::OpenRequests> open_requests;
  UrlOpener open_url;    // the default browser
  std::string web_host;  // the maker's web site
};

}  // namespace ovra
