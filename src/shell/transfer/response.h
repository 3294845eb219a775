#pragma once
// Answers to the page's requests on the custom scheme, and what they carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GBytes GBytes;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace ovra::shell {

class Body;

// Header names in lower case, in the order they came.
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers request_headers(WebKitURISchemeRequest* request);
const std::string* find_header(const Headers& headers, std::string_view name);
// A header's value as a whole decimal number.
std::optional<std::uint64_t> header_u64(const Headers& headers, std::string_view name);

// What follows `prefix` in `path`, unescaped.
std::string unescaped_after(const std::string& path, std::string_view prefix);

// Finishes the request with `bytes` (taken) and a few more header lines.
void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
            const Headers& extra = {});
void finish_text(WebKitURISchemeRequest* request, int status, std::string text);
void finish_json(WebKitURISchemeRequest* request, std::string text);
// An answer with no body, only the header lines.
void finish_empty(WebKitURISchemeRequest* request, const Headers& extra);
GBytes* bytes_of(std::string text);
GBytes* bytes_of(Body body);

}  // namespace ovra::shell
