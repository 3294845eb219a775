/*
 * Thin main-thread commands pass the page's readiness and replies straight to the Bridge, and
 * automation_info builds a JSON snapshot of the executable, the agent guide, the HTTP transport
 * and the stdio mode.
 */
#include "automation/page_commands.h"

#include <sys/stat.h>

#include <string>

#include "base/facts.h"
#include "base/install_paths.h"

namespace ovra::automation {
namespace {

std::string running_executable(const Bridge& bridge) {
  if (!bridge.options().exe_path.empty()) return bridge.options().exe_path;
  auto exe = executable_path();
  // A failed lookup gives an empty path rather than an error, so the info object is still
  // produced.
  return exe ? std::move(exe).value() : std::string();
}

}  // namespace

void automation_ready(Bridge& bridge) { bridge.automation_ready(); }

void automation_reply(Bridge& bridge, std::uint64_t id, nlohmann::json reply) {
  bridge.automation_reply(id, std::move(reply));
}

nlohmann::json automation_info(Bridge& bridge) {
  const auto endpoint = bridge.http_endpoint();
  // Before the endpoint is first made, a default status reports not running and no error.
  const HttpStatus http = endpoint ? endpoint->status() : HttpStatus{};
  const std::string exe = running_executable(bridge);
  nlohmann::json guide_path = nullptr;
  // installed_path returns the path beside the executable even when nothing is there, so lstat
  // decides whether guide_path stays null.
  if (const std::string guide = installed_path(exe, "AGENTS.md"); !guide.empty()) {
    struct stat entry {};
    if (::lstat(guide.c_str(), &entry) == 0) guide_path = guide;
  }
  nlohmann::json info = nlohmann::json::object();
  info["exe_path"] = exe;
  info["guide_path"] = guide_path;
  info["http_error"] = http.error ? nlohmann::json(*http.error) : nlohmann::json(nullptr);
  info["http_running"] = http.running;
  // Always the loopback address with the bridge's port, whether or not the listener runs.
  info["http_url"] = "http://127.0.0.1:" + std::to_string(bridge.port()) + std::string(facts::MCP_PATH);
  info["stdio"] = bridge.stdio();
  return info;
}

}  // namespace ovra::automation
