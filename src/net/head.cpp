#include "net/head.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "net/listener.h"

namespace ovra::net {

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields) {
    if (field == name) out.push_back(value);
  }
  return out;
}

namespace {

// Whether the line ends in `text` from `from` on are all CR LF pairs and no NUL
// is among them; a CR last in `text` is judged once the byte after it comes.
// Returns where to go on from, or nothing for a bare CR or LF or a NUL: a
// reader that takes either alone as a line end would see other fields.
std::optional<std::size_t> check_line_ends(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return std::nullopt;
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return std::nullopt;
    if (c == '\r') {
      if (i + 1 == text.size()) return i;
      if (text[i + 1] != '\n') return std::nullopt;
    }
  }
  return text.size();
}

// The characters of a field name and a method (RFC 9110's tchar).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// No control character but the tab: each could end or split the line for
// some other reader.
bool is_field_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::variant<std::string, HeadError> read_head(Listener& listener, int fd, const HeadLimits& limits,
                                               std::string* after) {
  using Clock = std::chrono::steady_clock;
  listener.awaiting_request(fd);
  std::string buffer;
  if (after) buffer.swap(*after);
  const auto deadline = Clock::now() + limits.timeout;
  std::size_t counted = 0;  // bytes whose line ends are in `lines`
  std::size_t lines = 0;    // one for each header line after the request line
  std::size_t checked = 0;  // bytes whose line ends are known to be CR LF
  for (;;) {
    const auto at = buffer.find("\r\n\r\n");
    const std::size_t end = std::min(at, buffer.size());
    // Only the head: what follows its blank line is a body.
    const auto good = check_line_ends(std::string_view(buffer).substr(0, end), checked);
    if (!good) return HeadError::malformed;
    checked = *good;
    lines += static_cast<std::size_t>(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(counted),
                                                 buffer.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    counted = end;
    if (end > limits.max_bytes || lines > limits.max_fields) return HeadError::too_large;
    if (at != std::string::npos) {
      listener.request_arrived(fd);
      if (after) after->assign(buffer, at + 4);
      buffer.resize(at);
      return buffer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || listener.wait_for(fd, POLLIN, left) != Ready::yes) return HeadError::ended;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return HeadError::ended;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::variant<RequestHead, HeadError> parse_head(std::string_view head) {
  RequestHead r;
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == 0 || s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) {
    return HeadError::malformed;
  }
  const std::string_view version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError::malformed;
  if (!is_token(line.substr(0, s1)) || !is_field_value(line.substr(s1 + 1, s2 - s1 - 1))) {
    return HeadError::malformed;
  }
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  r.version = version;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = field.find(':');
    // No folded lines, no names with blanks.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t') {
      return HeadError::malformed;
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 1);
    if (!is_token(name) || !is_field_value(value)) return HeadError::malformed;
    r.fields.emplace_back(to_lower(name), std::string(trim_blanks(value)));
  }
  return r;
}

std::optional<std::uint64_t> content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

BodyFraming body_framing(const RequestHead& head) {
  BodyFraming framing;
  const auto refuse = [&](int status, std::string_view reason) {
    framing.refusal = status;
    framing.reason = reason;
    return framing;
  };
  const auto lengths = head.values("content-length");
  const auto codings = head.values("transfer-encoding");
  // Twice, or both kinds: one reader may take one and another the other.
  if (head.values("host").size() > 1) return refuse(400, "Host given more than once");
  if (lengths.size() > 1) return refuse(400, "Content-Length given more than once");
  if (!lengths.empty() && !codings.empty()) return refuse(400, "Content-Length with Transfer-Encoding");
  // HTTP/1.0 has no transfer codings: a reader of that version takes the
  // chunks for a body of unknown length, or for the next request.
  if (!codings.empty() && head.version == "HTTP/1.0") return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (!codings.empty()) {
    if (codings.size() != 1 || !equals_ignoring_case(codings[0], "chunked")) {
      return refuse(501, "Only the chunked transfer coding is read");
    }
    framing.kind = BodyFraming::Kind::chunked;
    return framing;
  }
  if (!lengths.empty()) {
    const auto length = content_length(lengths[0]);
    if (!length) return refuse(400, "Content-Length is not a number");
    framing.kind = BodyFraming::Kind::length;
    framing.length = *length;
  }
  return framing;
}

}  // namespace ovra::net
