// The addresses the page may send the browser to: the installer's and the
// donation page's, read as browsers read an absolute https address.
#include "app/addresses.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace ovra {
namespace {

// Returns -1 for any non-hex character; used both for percent escapes and for 0x IPv4 parts.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes one byte, so "a%2Eb" gives "a.b". A lone '%' or a bad
// pair is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" prefix means hexadecimal, and a leading 0 with more digits means octal: "0x10" is 16,
  // "010" is 8, and "0" alone is decimal 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // "0x" with nothing after it is 0.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = radix == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
    // The digits 8 and 9 fail in an octal part, as does any non-hex character in a hex part.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping to 2^32 stops overflow while keeping the value above every limit valid_ipv4
    // applies.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

// Empty parts are kept: "a..b" gives a, "", b, and "a." gives a, "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing dot is dropped before the last label is examined, so "1.2.3.4." ends in "4". A
// label of digits, or one that parses as a 0x or octal part, counts as a number.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Up to four parts. All but the last must be at most 255, and the last fills the remaining bytes:
// in "1.65535" the last must be below 2^24, so it passes. One part allows up to 2^32 − 1, four
// parts up to 255.
bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// Control characters, space, DEL and each listed character reject the domain.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // A bracketed host must be an IPv6 literal that inet_pton accepts.
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  // Percent escapes are decoded before any check, so "%41" is judged as "A".
  const std::string decoded = percent_decode(host);
  std::string ascii;
  // An ASCII host is only lowercased. Anything else must be valid UTF-8 and convert through
  // g_hostname_to_ascii; a failed conversion rejects it.
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : decoded) ascii += to_lower(c);
  } else {
    if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr)) return false;
    g_autofree gchar* converted = g_hostname_to_ascii(decoded.c_str());
    if (converted == nullptr) return false;
    ascii = converted;
  }
  if (ascii.empty()) return false;
  for (char c : ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return false;
  }
  // A host whose last label is numeric must be a whole valid IPv4 address: "127.1" passes,
  // "example.1" fails.
  if (ends_in_a_number(ascii)) return valid_ipv4(ascii);
  return true;
}

}  // namespace

// Exactly three dot-separated decimal parts: "1.2.3" passes, while "1.02.3", "1.2" and "1..3"
// fail.
Status check_release_version(std::string_view version) {
  const Failure invalid = fail("Invalid release version");
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    const auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return invalid;
    if (part.size() > 1 && part.front() == '0') return invalid;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return invalid;
  return {};
}

// Plain concatenation; neither argument is checked here.
std::string installer_url(std::string_view host, std::string_view version) {
  return "https://" + std::string(host) + "/OvraSound/OvraSound_" + std::string(version) + "_x64-setup.exe";
}

Status check_donation_url(std::string_view url) {
  const Failure invalid = fail("Invalid donation address");
  // Length comes first. Then any byte up to space, or DEL, rejects the whole address, so
  // whitespace and control characters never pass.
  if (url.size() > MAX_DONATION_ADDRESS) return invalid;
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127) return invalid;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to the colon.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return invalid;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return invalid;
    scheme += to_lower(c);
  }
  // The scheme is compared lowercased, so "HTTPS:" passes and "http:" fails.
  if (scheme != "https") return invalid;
  // A special scheme: any run of slashes or backslashes leads to the authority.
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority = rest.substr(0, rest.find_first_of("/\\?#"));
  std::string_view host_and_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Before the last "@": a user name, then after the first ":" a password;
    // both must be empty.
    const auto userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return invalid;
    host_and_port = authority.substr(at + 1);
  }
  // The port separator is the first colon outside brackets.
  std::size_t split = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    // Inside brackets, IPv6 colons are not taken as the port separator.
    if (host_and_port[i] == '[') in_brackets = true;
    if (host_and_port[i] == ']') in_brackets = false;
    if (host_and_port[i] == ':' && !in_brackets) {
      split = i;
      break;
    }
  }
  const auto host = host_and_port.substr(0, split);
  if (!valid_host(host)) return invalid;
  if (split != std::string_view::npos) {
    const auto port = host_and_port.substr(split + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return invalid;
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid;
    }
  }
  return {};
}

}  // namespace ovra
