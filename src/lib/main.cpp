#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/cli.h"

int main(int argc, char** argv) {
  // A closed pipe on stdout or an FFmpeg child going away must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto decision = ovra::decide_startup(arguments, std::getenv("OVRASOUND_MCP_PORT"));
  if (decision.exit_code) return *decision.exit_code;
  return 0;
}
