#include <csignal>

#include "cli/client.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return ovra::cli::run_client(std::vector<std::string>(argv + 1, argv + argc));
}
