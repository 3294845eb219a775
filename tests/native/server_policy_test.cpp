// What the agent endpoint answers, decided from the request head alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http.h"
#include "net/head.h"

namespace {

using namespace ovra;

constexpr std::uint16_t PORT = 47818;

// A request is refused by the first check it fails, so some rows combine faults to fix the order.
// "host before path" has a bad host, a bad path and GET, and gets 403. "path before method" has a
// good host, a bad path and GET, and gets 404. Only the last row passes host, origin and path and
// reaches the method check, for 405.
TEST(McpPolicy, RequestsAreCheckedInOrderHostOriginPathMethod) {
  struct Case {
    const char* label;
    std::optional<std::string> host;
    std::vector<std::string_view> origins;
    const char* target;
    const char* method;
    // Compared with refusal->status, where a request that is not refused counts as 0.
    int status;  // 0: served
  };
  const Case cases[] = {
      {"served", "127.0.0.1:47818", {}, "/mcp", "POST", 0},
      {"localhost host, root path, query", "localhost:47818", {"http://localhost:47818"}, "/?x=1", "POST", 0},
      {"IPv6 loopback host and origin", "[::1]:47818", {"http://[::1]:47818"}, "/mcp", "POST", 0},
      {"IPv6 loopback origin, IPv4 host", "127.0.0.1:47818", {"http://[::1]:47818"}, "/mcp", "POST", 0},
      {"IPv6 loopback host, localhost origin", "[::1]:47818", {"http://localhost:47818"}, "/mcp", "POST", 0},
      // Only the one spelling of [::1] a client writes, with our port.
      {"IPv6 loopback without port", "[::1]", {}, "/mcp", "POST", 403},
      {"IPv6 loopback, other port", "[::1]:1", {}, "/mcp", "POST", 403},
      {"IPv6 loopback unbracketed", "::1:47818", {}, "/mcp", "POST", 403},
      {"IPv6 loopback written out", "[0:0:0:0:0:0:0:1]:47818", {}, "/mcp", "POST", 403},
      {"IPv6 loopback, zero padded", "[::0001]:47818", {}, "/mcp", "POST", 403},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:47818", {}, "/mcp", "POST", 403},
      {"IPv6 any", "[::]:47818", {}, "/mcp", "POST", 403},
      {"IPv6 loopback with zone", "[::1%25lo]:47818", {}, "/mcp", "POST", 403},
      {"IPv6 loopback origin without port", "[::1]:47818", {"http://[::1]"}, "/mcp", "POST", 403},
      {"IPv6 loopback origin, https", "[::1]:47818", {"https://[::1]:47818"}, "/mcp", "POST", 403},
      {"IPv6 loopback origin, other port", "[::1]:47818", {"http://[::1]:1"}, "/mcp", "POST", 403},
      {"IPv6 loopback origin, trailing slash", "[::1]:47818", {"http://[::1]:47818/"}, "/mcp", "POST", 403},
      {"IPv6 loopback origin, another spelling", "[::1]:47818", {"http://[0::1]:47818"}, "/mcp", "POST", 403},
      {"no host", std::nullopt, {}, "/mcp", "POST", 403},
      {"other port", "127.0.0.1:1", {}, "/mcp", "POST", 403},
      {"rebound name", "evil.example:47818", {}, "/mcp", "POST", 403},
      {"foreign origin", "127.0.0.1:47818", {"http://evil.example"}, "/mcp", "POST", 403},
      {"https origin", "127.0.0.1:47818", {"https://127.0.0.1:47818"}, "/mcp", "POST", 403},
      {"ours, then a foreign origin",
       "127.0.0.1:47818",
       {"http://127.0.0.1:47818", "http://evil.example"},
       "/mcp",
       "POST",
       403},
      {"our origin twice",
       "127.0.0.1:47818",
       {"http://127.0.0.1:47818", "http://127.0.0.1:47818"},
       "/mcp",
       "POST",
       403},
      {"host before path", "x", {}, "/elsewhere", "GET", 403},
      {"other path", "127.0.0.1:47818", {}, "/mcp/", "POST", 404},
      {"path before method", "127.0.0.1:47818", {}, "/other", "GET", 404},
      {"GET", "127.0.0.1:47818", {}, "/mcp", "GET", 405},
  };
  for (const auto& c : cases) {
    // The host goes in as a pointer, so a missing Host header (nullopt) reaches the check as null
    // and not as an empty string. The origins go in as the whole list, so a repeated or extra
    // Origin header is visible to the check.
    const auto refusal = mcp::check_mcp_request({c.host ? &*c.host : nullptr, c.origins, c.target, c.method}, PORT);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.label;
  }
}

// Only plain ASCII digits are a length. A sign, a hex prefix, a trailing space or an empty value
// give nullopt. A digit run too large for 64 bits saturates to UINT64_MAX, so a caller sees a
// length beyond any limit instead of a parse failure.
TEST(RequestHead, ContentLengthIsPlainDecimalOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"16777216", 16777216},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999", UINT64_MAX},  // too long to hold: too large, not malformed
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::content_length(c.text), c.value) << c.text;
}

// The framing is derived from the parsed head. Any head whose body end two readers could place
// differently is refused. Two Content-Length fields (even equal), a listed value, a non-number, or
// Content-Length together with Transfer-Encoding give 400. Any coding other than one single
// "chunked", matched in any case, gives 501. Chunked under HTTP/1.0 gives 400, while a length
// there is accepted.
TEST(RequestHead, FramingTwoReadersCouldTakeDifferentlyIsRefused) {
  // Ends after the Host value with no line break, so each case appends its extra fields as lines
  // that begin with "\r\n".
  const std::string get = "POST / HTTP/1.1\r\nHost: h";
  struct Case {
    const char* label;
    std::string head;
    int refusal;
    net::BodyFraming::Kind kind;
    std::uint64_t length;
  };
  using Kind = net::BodyFraming::Kind;
  const Case cases[] = {
      {"no body", get, 0, Kind::none, 0},
      {"a length", get + "\r\nContent-Length: 12", 0, Kind::length, 12},
      {"chunked, any case", get + "\r\nTransfer-Encoding: ChunKed", 0, Kind::chunked, 0},
      {"host twice", get + "\r\nHost: h", 400, Kind::none, 0},
      {"length twice, same value", get + "\r\nContent-Length: 1\r\nContent-Length: 1", 400, Kind::none, 0},
      {"length and chunked", get + "\r\nContent-Length: 1\r\nTransfer-Encoding: chunked", 400, Kind::none, 0},
      {"length not a number", get + "\r\nContent-Length: 4x", 400, Kind::none, 0},
      {"length list", get + "\r\nContent-Length: 4, 4", 400, Kind::none, 0},
      {"other coding", get + "\r\nTransfer-Encoding: gzip", 501, Kind::none, 0},
      {"coding list", get + "\r\nTransfer-Encoding: gzip, chunked", 501, Kind::none, 0},
      {"chunked twice", get + "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 501, Kind::none, 0},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked", 400, Kind::none, 0},
      {"a length in HTTP/1.0", "POST / HTTP/1.0\r\nHost: h\r\nContent-Length: 2", 0, Kind::length, 2},
  };
  for (const auto& c : cases) {
    const auto parsed = net::parse_head(c.head);
    // Every head here must parse, so any refusal seen below comes from body_framing and not from
    // parse_head.
    ASSERT_TRUE(std::holds_alternative<net::RequestHead>(parsed)) << c.label;
    const auto framing = net::body_framing(std::get<net::RequestHead>(parsed));
    EXPECT_EQ(framing.refusal, c.refusal) << c.label;
    // Kind and length are compared only for accepted framings, because a refused one's kind and
    // length are not asserted.
    if (c.refusal == 0) {
      EXPECT_EQ(framing.kind, c.kind) << c.label;
      EXPECT_EQ(framing.length, c.length) << c.label;
    }
  }
}

// Names are stored lowercased and values lose their surrounding spaces and tabs, so "  2\t" reads
// as "2". values() takes the lowercase name and returns every occurrence in arrival order, so a
// mixed-case lookup finds nothing.
TEST(RequestHead, FieldsKeepTheirOrderWithNamesInLowerCase) {
  const auto parsed = net::parse_head("GET /a?b HTTP/1.1\r\nX-One: 1\r\nx-one:  2\t\r\nHost: h");
  const auto* head = std::get_if<net::RequestHead>(&parsed);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a?b");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->values("x-one"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(head->values("X-One").empty());
  // A space before the method makes the request line malformed.
  EXPECT_EQ(std::get<net::HeadError>(net::parse_head(" GET / HTTP/1.1")), net::HeadError::malformed);
}

// The good head shows that a tab inside a value and bytes 0x80 to 0xff are accepted. The bad heads
// show what is not: a lone LF or CR, NUL, ESC, DEL, a line ending of bare LF, a CR in the target,
// NUL in the method, and a parenthesis or CR in a field name.
TEST(RequestHead, ControlCharactersAndLooseLineEndsAreMalformed) {
  using namespace std::string_literals;
  const char* const good = "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\tb \x80\xff";
  ASSERT_TRUE(std::holds_alternative<net::RequestHead>(net::parse_head(good)));
  // The first two would hide a second Content-Length line behind a lone LF or CR if either were
  // taken as a line end.
  const std::string bad[] = {
      "GET / HTTP/1.1\r\nX-A: a\nContent-Length: 5",
      "GET / HTTP/1.1\r\nX-A: a\rContent-Length: 5",
      "GET / HTTP/1.1\r\nX-A: a\0b"s,
      "GET / HTTP/1.1\r\nX-A: a\x1b[2J",
      "GET / HTTP/1.1\r\nX-A: a\x7f",
      "GET / HTTP/1.1\nHost: h",
      "GET /\r HTTP/1.1\r\nHost: h",
      "G\0T / HTTP/1.1\r\nHost: h"s,
      "GET / HTTP/1.1\r\nX(A): a",
      "GET / HTTP/1.1\r\nX-A\r: a",
  };
  for (const auto& head : bad) {
    const auto parsed = net::parse_head(head);
    ASSERT_TRUE(std::holds_alternative<net::HeadError>(parsed)) << head;
    EXPECT_EQ(std::get<net::HeadError>(parsed), net::HeadError::malformed) << head;
  }
}

}  // namespace
