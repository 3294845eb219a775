/*
 * Reads the headers of custom-scheme requests and answers those requests from GBytes. finish wraps
 * the bytes in a memory input stream and sets the status, content type, no-store caching, content
 * length and any extra header lines before finishing. finish_text, finish_json and finish_empty
 * fix the status and the type. bytes_of hands a string or Body to GBytes without copying it: the
 * heap object is deleted by the free function when the last reference to the bytes goes.
 */
#include "shell/transfer/response.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <charconv>

#include "base/ascii.h"
#include "shell/transfer/body.h"

namespace ovra::shell {

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        // Lower-casing lets find_header match by plain equality; repeated headers stay separate
        // entries in arrival order.
        static_cast<Headers*>(data)->emplace_back(to_lower(name), value);
      },
      &out);
  return out;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The first match wins when a header repeats.
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<std::uint64_t> header_u64(const Headers& headers, std::string_view name) {
  const std::string* text = find_header(headers, name);
  if (text == nullptr || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must parse: "12" gives 12, while "12a", "-1", "+1" or a value beyond 64 bits
  // gives nothing.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::string unescaped_after(const std::string& path, std::string_view prefix) {
  // The prefix's length is skipped unchecked, so `path` must begin with it; an illegal escape
  // sequence yields an empty string.
  g_autofree char* unescaped = g_uri_unescape_string(path.c_str() + prefix.size(), nullptr);
  return unescaped ? unescaped : "";
}

void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
            const Headers& extra) {
  // Takes over the caller's reference so the bytes are released on return; the stream holds its
  // own.
  g_autoptr(GBytes) held = bytes;
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what set_content_type set.
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // A known length lets WebKit take the body as one stream.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(g_bytes_get_size(bytes)));
  for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text) {
  finish(request, status, "text/plain; charset=utf-8", bytes_of(std::move(text)));
}

void finish_json(WebKitURISchemeRequest* request, std::string text) {
  finish(request, 200, "application/json", bytes_of(std::move(text)));
}

void finish_empty(WebKitURISchemeRequest* request, const Headers& extra) {
  finish(request, 200, "application/octet-stream", g_bytes_new(nullptr, 0), extra);
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// The Body moves to the heap so its span stays where it is, whether it owns the bytes or views a
// sealed file.
GBytes* bytes_of(Body body) {
  auto* owned = new Body(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Body*>(p); }, owned);
}

}  // namespace ovra::shell
