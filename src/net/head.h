#pragma once
// Reading and parsing an HTTP/1.x request head, strictly: nothing a proxy
// might read another way is accepted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovra::net {

class Listener;

enum class HeadError {
  malformed,  // not a request line and header fields as HTTP/1.x writes them
  too_large,  // more bytes or header lines than the limits before its blank line
  ended,      // the peer went away, was too slow, or the server stopped
};

// A head is small: these bound what one connection can make us hold before
// anything of it is parsed.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_HEAD_FIELDS = 100;

struct HeadLimits {
  std::size_t max_bytes = MAX_HEAD_BYTES;
  // For the whole head, not for each read.
  std::chrono::milliseconds timeout{5000};
  std::size_t max_fields = MAX_HEAD_FIELDS;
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
// A CR or LF that is not part of a CR LF, or a NUL, makes it malformed as soon
// as it arrives. Bytes that arrived after it (a body, the next request) go to `after` when
// given; a head found there already is read from it first. The listener is
// told while the connection waits for it.
std::variant<std::string, HeadError> read_head(Listener& listener, int fd, const HeadLimits& limits,
                                               std::string* after = nullptr);

// Parses a head without its final blank line: methods and field names are
// tokens, and no control character but the tab stands in a target or value.
std::variant<RequestHead, HeadError> parse_head(std::string_view head);

// The body length a Content-Length value declares: nothing when it is not a
// plain decimal number; UINT64_MAX when it has too many digits to hold.
std::optional<std::uint64_t> content_length(std::string_view text);

// How a request's body is delimited, decided from its head alone. A head two
// readers could frame differently is refused (400, or 501 for a transfer
// coding other than chunked) and its connection must be closed after the
// answer: what follows cannot be told apart from the next request.
struct BodyFraming {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;
  int refusal = 0;
  std::string_view reason;  // the refusal's text
};
BodyFraming body_framing(const RequestHead& head);

}  // namespace ovra::net
