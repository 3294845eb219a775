#pragma once
// What ovra-cli does with its parsed options.
#include <string>
#include <vector>

namespace ovra::cli {

// The exit code: 0 success, 1 an argument, connection, protocol or tool
// failure, 2 a usage error. Writes the result to stdout, failures to stderr.
int run_client(const std::vector<std::string>& arguments);

}  // namespace ovra::cli
