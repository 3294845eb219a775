#pragma once
// Reading and parsing an HTTP/1.x request head, strictly: nothing a proxy
// might read another way is accepted.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovra::net {

class Listener;

enum class HeadError {
  malformed,  // not a request line and header fields as HTTP/1.x writes them
  too_large,  // longer than the limit before its blank line
  ended,      // the peer went away, was too slow, or the server stopped
};

struct HeadLimits {
  std::size_t max_bytes = 8192;
  std::chrono::milliseconds timeout{5000};
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  // In order of arrival; names in lower case, values without outer blanks.
  std::vector<std::pair<std::string, std::string>> fields;

  // Every value of that (lower-case) name.
  std::vector<std::string_view> values(std::string_view name) const;
};

// Reads up to the blank line that ends the head; returns the head without it.
std::variant<std::string, HeadError> read_head(const Listener& listener, int fd, const HeadLimits& limits);

// Parses a head without its final blank line.
std::variant<RequestHead, HeadError> parse_head(std::string_view head);

}  // namespace ovra::net
