#include <unistd.h>

#include <csignal>
#include <new>

#include "base/fd_write.h"
#include "cli/client.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return ovra::cli::run_client(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // Every input is bounded; this is a machine out of memory, not a crash.
    ovra::write_ignoring_errors(STDERR_FILENO, "ovra-cli: not enough memory\n");
    return 1;
  }
}
