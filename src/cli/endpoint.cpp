/*
 * Talks to the editor's MCP endpoint over loopback HTTP/1.1, with a new connection for each
 * JSON-RPC message. exchange connects without blocking and treats a connection to itself like a
 * refusal. It then checks that the peer runs as our own user, sends one POST with Connection:
 * close, and reads until the Content-Length is met or the peer closes, all under one deadline.
 * result_of turns that answer into a JSON-RPC result by checking status, id and error.
 * verify_endpoint sends initialize (id 1) and then notifications/initialized, and call_tool sends
 * tools/call (id 2).
 */
#include "cli/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/facts.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/wait.h"
#include "net/head.h"
#include "net/socket_owner.h"

namespace ovra::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The endpoint's own limits, for its answers: a head as long as it reads, and
// a body as large as the largest request it takes. Results are texts of a few
// hundred KiB at most.
constexpr std::size_t MAX_ANSWER_HEAD = net::MAX_HEAD_BYTES;
// 16 << 20 bytes is 16 MiB, the figure that the size failures below quote.
constexpr std::size_t MAX_ANSWER = 16u << 20;

constexpr std::chrono::milliseconds HANDSHAKE_LIMIT{10'000};
// A tool call waits for the page, which itself gives up after three minutes.
constexpr std::chrono::milliseconds CALL_LIMIT{240'000};

// Ready for `events` before the deadline; a socket that is always ready does
// not keep us past it.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // Rounded down to whole milliseconds, so a deadline less than 1 ms away counts as already passed
  // and no wait happens.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 && wait_ready(fd, events, left, -1) == Ready::yes;
}

// The answer's head: status and the one framing header we read.
struct Head {
  int status = 0;
  std::optional<std::size_t> length;
  bool chunked = false;
};

// Reads "HTTP/1.x NNN ...": a space at index 8 and three digits at 9 to 11, so "HTTP/1.1 202
// Accepted" gives 202. Header lines without a colon are skipped.
Result<Head> parse_answer_head(std::string_view head) {
  Head out;
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      !is_digit(status_line[9]) || !is_digit(status_line[10]) || !is_digit(status_line[11])) {
    return fail("not an HTTP answer");
  }
  // Each digit is weighted by position: '2','0','2' gives 2*100 + 0*10 + 2 = 202.
  out.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_blanks(field.substr(colon + 1));
    // A repeated Content-Length overwrites the earlier one, so the last one counts.
    if (equals_ignoring_case(name, "content-length")) {
      std::size_t n = 0;
      // More than 12 characters is refused before any arithmetic, which bounds the value parsed
      // below.
      if (value.empty() || value.size() > 12) return fail("a bad Content-Length");
      for (const char c : value) {
        if (!is_digit(c)) return fail("a bad Content-Length");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      out.length = n;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      // Any Transfer-Encoding value at all marks the answer as chunked, and exchange refuses that.
      out.chunked = true;
    }
  }
  return out;
}

// Every failure before the answer is read comes back as a Result failure, except a refused or
// self-connection, which comes back as an Answer with `refused` set so callers can tell "nobody
// there" from a broken endpoint.
Result<Answer> exchange(std::uint16_t port, const std::string& body, std::chrono::milliseconds limit) {
  // One deadline for all of it: connecting, sending and the whole answer.
  const auto deadline = Clock::now() + limit;
  // Every step that runs out of time returns this same failure text.
  const auto late = [] { return fail("the endpoint did not answer in time"); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("cannot create a socket: " + last_os_error());
  // The system may give us the editor's own port as ours (it lies in the
  // range it picks from), and no listener can bind a port that a
  // connection holds, even one closed moments ago, unless both sockets allow
  // it: ours does, so that a probe never keeps the editor from starting.
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually returns EINPROGRESS. Once the socket is writable, SO_ERROR
  // holds the real outcome, with 0 meaning connected.
  int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (connected == EINPROGRESS || connected == EINTR) {
    if (!wait_for(fd.get(), POLLOUT, deadline)) return late();
    socklen_t size = sizeof connected;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &connected, &size) != 0) connected = errno;
  }
  // Connected to itself: nobody listens there. Closed at once, with no
  // closing handshake that leaves the port held for a minute.
  if (connected == 0 && net::connected_to_itself(fd.get())) {
    const linger abort{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
    // From here on, the self-connection takes the same path as a port where nothing listens.
    connected = ECONNREFUSED;
  }
  if (connected == ECONNREFUSED) {
    Answer nobody;
    nobody.refused = true;
    return nobody;
  }
  if (connected != 0) return fail("cannot connect to " + endpoint_url(port) + ": " + os_error_text(connected));
  // The owner is checked before any byte is sent, so neither the request nor its paths reach
  // another user's program.
  if (auto owner = check_endpoint_owner(fd.get(), port); !owner) return owner.failure();

  // Connection: close lets the server end the answer by closing, which the read loop accepts when
  // there is no Content-Length.
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                        "MCP-Protocol-Version: " +
                        PROTOCOL_VERSION + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  request += body;
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!wait_for(fd.get(), POLLOUT, deadline)) return late();
    const ssize_t n = ::send(fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    // EAGAIN can follow a readiness report, so the loop waits again instead of failing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail("the endpoint closed the connection: " + last_os_error());
    unsent.remove_prefix(static_cast<std::size_t>(n));
  }
  // Swapping with an empty string frees the request's memory before the answer buffer grows.
  std::string().swap(request);

  std::string received;
  std::optional<Head> head;
  std::size_t body_start = 0;
  std::size_t searched = 0;  // bytes known to hold no end of the head
  char buffer[65536];
  for (;;) {
    // With a known length the loop stops as soon as the body is complete, without waiting for the
    // server to close.
    if (head && head->length && received.size() - body_start >= *head->length) break;
    if (!wait_for(fd.get(), POLLIN, deadline)) return late();
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail("the endpoint's answer broke off: " + last_os_error());
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (head) {
      // After the head is parsed, only the body bytes count toward the 16 MiB cap.
      if (received.size() - body_start > MAX_ANSWER) return fail("the endpoint's answer is larger than 16 MiB");
      continue;
    }
    const auto end = received.find("\r\n\r\n", searched);
    if (end == std::string::npos) {
      if (received.size() > MAX_ANSWER_HEAD) return fail("the endpoint's answer head is longer than 64 KiB");
      // The search restarts 3 bytes back, so a terminator split across reads is still found. For
      // example, a read ending in "\r\n\r" is searched again from that "\r\n\r".
      searched = received.size() < 3 ? 0 : received.size() - 3;
      continue;
    }
    if (end > MAX_ANSWER_HEAD) return fail("the endpoint's answer head is longer than 64 KiB");
    auto parsed = parse_answer_head(std::string_view(received).substr(0, end));
    if (!parsed) return fail("the endpoint sent " + parsed.error());
    if (parsed->chunked) return fail("the endpoint sent a chunked answer");
    if (parsed->length && *parsed->length > MAX_ANSWER) return fail("the endpoint's answer is larger than 16 MiB");
    head = *parsed;
    body_start = end + 4;
    // The same read may carry body bytes along with the head, and these are checked here.
    if (received.size() - body_start > MAX_ANSWER) return fail("the endpoint's answer is larger than 16 MiB");
    // Reserving the announced size up front avoids growing the buffer step by step.
    if (head->length) received.reserve(body_start + *head->length);
  }
  if (!head) return fail("the endpoint closed the connection without an answer");
  Answer answer;
  answer.status = head->status;
  // The head is cut off the front, and the rest becomes the body.
  received.erase(0, body_start);
  answer.body = std::move(received);
  if (head->length) {
    // Fewer body bytes than announced is a failure. Extra bytes past the length are dropped by the
    // resize.
    if (answer.body.size() < *head->length) return fail("the endpoint's answer broke off");
    answer.body.resize(*head->length);
  }
  return answer;
}

// A JSON-RPC 2.0 request object. The id is what result_of later matches against.
json request(int id, const char* method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The result of a JSON-RPC request, or why there is none.
Result<json> result_of(const Result<Answer>& answer, int id) {
  // Failures are checked in order: the transport first, then a refusal, the HTTP status, the JSON,
  // the id, an error member, and last a missing result.
  if (!answer) return answer.failure();
  if (answer->refused) return fail("nothing listens there");
  if (answer->status != 200) {
    // Only the first 200 bytes of the body are quoted.
    return fail("HTTP " + std::to_string(answer->status) + ": " + answer->body.substr(0, 200));
  }
  auto reply = read_json(answer->body, JSON_MAX_DEPTH, MAX_MESSAGE_VALUES);
  if (!reply) return fail("the answer is not JSON: " + reply.error());
  // A reply whose id is missing or different, for example 1 when 2 was sent, is refused.
  if (!reply->is_object() || reply->value("id", json()) != json(id)) return fail("the answer is not a reply to us");
  if (const auto error = reply->find("error"); error != reply->end()) {
    const json message = error->is_object() ? error->value("message", json()) : json();
    // Uses the error's string message when there is one, otherwise the whole error member as
    // compact JSON.
    return fail(message.is_string() ? message.get<std::string>() : compact_json(*error));
  }
  const auto result = reply->find("result");
  // A result that exists but is not an object still counts as missing.
  if (result == reply->end() || !result->is_object()) return fail("the answer has no result");
  return *result;
}

}  // namespace

std::string endpoint_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(facts::MCP_PATH);
}

// The message is written as compact JSON and becomes the POST body.
Result<Answer> post_message(std::uint16_t port, const json& message, std::chrono::milliseconds limit) {
  return exchange(port, compact_json(message), limit);
}

Status check_endpoint_owner(int fd, std::uint16_t port) {
  const auto owner = net::peer_uid(fd);
  if (!owner) return fail("cannot tell who owns " + endpoint_url(port) + ": " + owner.error());
  // Compares the peer's uid with our effective uid, so a program run by any other account is
  // refused.
  if (*owner != ::geteuid()) {
    return fail(endpoint_url(port) + " belongs to another user's program (uid " + std::to_string(*owner) +
                "); ovra-cli talks only to your own editor");
  }
  return {};
}

Result<Verification> verify_endpoint(std::uint16_t port) {
  const std::string url = endpoint_url(port);
  json params = {{"protocolVersion", PROTOCOL_VERSION},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "ovra-cli"}, {"version", std::string(facts::VERSION)}}}};
  const auto answer = post_message(port, request(1, "initialize", std::move(params)), HANDSHAKE_LIMIT);
  // Only a refusal of the initialize request is reported as `refused`. A refusal of the later
  // notification is a failure.
  if (answer && answer->refused) return Verification{.refused = true};
  const auto result = result_of(answer, 1);
  if (!result) return fail(url + " is not Ovra Sound's endpoint: " + result.error());
  const json info = result->value("serverInfo", json());
  // The server counts as the editor only when serverInfo.name is exactly the string "ovrasound".
  if (!info.is_object() || info.value("name", json()) != json("ovrasound")) {
    return fail(url + " is not Ovra Sound's endpoint: it names itself " +
                (info.is_object() ? compact_json(info.value("name", json())) : std::string("nothing")));
  }
  // A notification has no id, so its answer is judged only by HTTP status, and both 202 and 200
  // are accepted.
  const json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  const auto noted = post_message(port, note, HANDSHAKE_LIMIT);
  if (!noted) return fail(url + ": " + noted.error());
  if (noted->refused || (noted->status != 202 && noted->status != 200)) {
    return fail(url + " did not accept notifications/initialized");
  }
  return Verification{};
}

// The tool's name is put in front of every failure text, for example "get_state: nothing listens
// there".
Result<CallOutcome> call_tool(std::uint16_t port, const std::string& tool, const json& arguments) {
  const auto answer =
      post_message(port, request(2, "tools/call", {{"name", tool}, {"arguments", arguments}}), CALL_LIMIT);
  auto result = result_of(answer, 2);
  if (!result) return fail(tool + ": " + result.error());
  CallOutcome outcome;
  const auto is_error = result->find("isError");
  // Only an isError member equal to true sets `tool_failed`. A missing isError or a string leaves
  // it false.
  outcome.tool_failed = is_error != result->end() && *is_error == true;
  outcome.result = std::move(result).value();
  return outcome;
}

}  // namespace ovra::cli
