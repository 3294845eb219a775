#include "shell/scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "shell/bulk_server.h"
#include "shell/extension_protocol.h"
#include "shell/facilities.h"
#include "shell/main_thread.h"
#include "shell/page_extension.h"
#include "shell/shell.h"

namespace ovra::shell {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view COMMAND_PATH = facts::COMMAND_PATH;
constexpr std::string_view UPLOAD_PATH = facts::UPLOAD_PATH;
constexpr std::string_view BLOB_PATH = facts::BLOB_PATH;
constexpr std::string_view RELEASE_PATH = facts::RELEASE_PATH;
// The page could not fetch a reply from the transfer channel: the same bytes
// come in slices instead.
constexpr std::string_view UNBULK_PATH = "/__unbulk/";

void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
            const Headers& extra = {}) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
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
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

GBytes* raw_bytes_of(RawBytes raw) {
  auto* owned = new RawBytes(std::move(raw));
  return g_bytes_new_with_free_func(
      raw_data(*owned), raw_size(*owned), [](gpointer p) { delete static_cast<RawBytes*>(p); }, owned);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text) {
  finish(request, status, "text/plain; charset=utf-8", bytes_of(std::move(text)));
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        std::string n(name);
        for (auto& c : n) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        static_cast<Headers*>(data)->emplace_back(std::move(n), value);
      },
      &out);
  return out;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_u64(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// Reads the request body: all of it, or exactly `length` bytes into `dst`.
bool read_body(WebKitURISchemeRequest* request, std::string& into, std::string& error) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return true;
  GError* err = nullptr;
  std::size_t pos = 0;
  for (;;) {
    if (into.size() - pos < (1u << 16))
      into.resize(std::max<std::size_t>(into.capacity(), into.size() * 2 + (1u << 20)));
    gsize got = 0;
    if (!g_input_stream_read_all(stream, into.data() + pos, into.size() - pos, &got, nullptr, &err)) break;
    pos += got;
    if (pos < into.size()) break;  // read_all stops short only at the end
  }
  into.resize(pos);
  g_object_unref(stream);
  if (err != nullptr) {
    error = err->message;
    g_error_free(err);
    return false;
  }
  return true;
}

bool read_exact(WebKitURISchemeRequest* request, char* dst, std::size_t length, std::string& error) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) {
    error = "The upload slice is empty.";
    return length == 0;
  }
  GError* err = nullptr;
  gsize got = 0;
  bool ok = g_input_stream_read_all(stream, dst, length, &got, nullptr, &err);
  if (ok && got != length) {
    ok = false;
    error = "The upload slice is shorter than announced.";
  }
  if (ok) {
    char probe;
    gsize extra = 0;
    if (g_input_stream_read_all(stream, &probe, 1, &extra, nullptr, &err) && extra != 0) {
      ok = false;
      error = "The upload slice is longer than announced.";
    }
  }
  if (err != nullptr) {
    ok = false;
    error = err->message;
    g_error_free(err);
  }
  g_object_unref(stream);
  return ok;
}

// Raw bytes in this reply, or in slices the page fetches one by one.
void answer_on_scheme(App& app, WebKitURISchemeRequest* request, RawBytes bytes) {
  if (raw_size(bytes) <= app.config().reply_slice) {
    finish(request, 200, "application/octet-stream", raw_bytes_of(std::move(bytes)));
    return;
  }
  const std::string length = std::to_string(raw_size(bytes));
  const std::string id = app.transfers().store_blob(std::move(bytes));
  finish(request, 200, "application/octet-stream", g_bytes_new(nullptr, 0),
         {{facts::header::BLOB, id},
          {facts::header::LENGTH, length},
          {facts::header::SLICE, std::to_string(app.config().reply_slice)}});
}

void answer_withdrawn(App& app, WebKitURISchemeRequest* request, const std::string& token) {
  BulkServer* bulk = app.bulk_channel();
  auto bytes = bulk != nullptr ? bulk->withdraw(token) : std::nullopt;
  if (!bytes) return finish_text(request, 404, "The reply is no longer there.");
  answer_on_scheme(app, request, std::move(*bytes));
}

void answer_elsewhere(App& app, WebKitURISchemeRequest* request, RawBytes bytes);

// `via_extension`: the page asked for large raw replies through its extension.
void answer(App& app, WebKitURISchemeRequest* request, Result<CommandReply> result, bool via_extension) {
  if (!result.ok()) {
    finish_text(request, 400, result.error());
    return;
  }
  auto& reply = result.value();
  if (const auto* value = std::get_if<nlohmann::json>(&reply.value)) {
    finish(request, 200, "application/json", bytes_of(value->dump()));
    return;
  }
  if (auto* text = std::get_if<JsonText>(&reply.value)) {
    finish(request, 200, "application/json", bytes_of(std::move(text->text)));
    return;
  }
  auto& bytes = std::get<RawBytes>(reply.value);
  const std::size_t extension_min = app.config().extension_reply_min;
  if (via_extension && extension_min > 0 && raw_size(bytes) >= extension_min && app.view() != nullptr) {
    g_object_ref(request);
    const std::string length = std::to_string(raw_size(bytes));
    offer_to_page(app.view(), std::move(bytes),
                  [&app, request, length](std::optional<std::string> token, RawBytes back) {
                    if (token) {
                      finish(request, 200, "application/octet-stream", g_bytes_new(nullptr, 0),
                             {{EXT_REPLY_HEADER, *token}, {facts::header::LENGTH, length}});
                    } else {
                      answer_elsewhere(app, request, std::move(back));
                    }
                    g_object_unref(request);
                  });
    return;
  }
  answer_elsewhere(app, request, std::move(bytes));
}

// Raw bytes through the transfer channel, or on the scheme itself.
void answer_elsewhere(App& app, WebKitURISchemeRequest* request, RawBytes bytes) {
  const std::size_t bulk_min = app.config().bulk_reply_min;
  if (bulk_min > 0 && raw_size(bytes) >= bulk_min) {
    if (BulkServer* bulk = app.bulk_channel()) {
      const std::string length = std::to_string(raw_size(bytes));
      const std::string url = bulk->offer(std::move(bytes));
      finish(request, 200, "application/octet-stream", g_bytes_new(nullptr, 0),
             {{"x-ovra-bulk", url}, {facts::header::LENGTH, length}});
      return;
    }
  }
  answer_on_scheme(app, request, std::move(bytes));
}

void run_command(App& app, WebKitURISchemeRequest* request, const std::string& name, const Headers& headers) {
  const CommandRegistry::Entry* entry = nullptr;
  if (is_facility_name(name)) {
    if (!facility_allowed(name)) return finish_text(request, 403, not_allowed_text(name));
    entry = facility_commands().find(name);
  } else {
    entry = app.config().commands.find(name);
  }
  if (entry == nullptr) return finish_text(request, 404, not_found_text(name));

  const std::string* type = find_header(headers, "content-type");
  const bool raw = type != nullptr && type->starts_with("application/octet-stream");
  CallBody body;
  if (const std::string* upload = find_header(headers, facts::header::UPLOAD); upload != nullptr && raw) {
    auto taken = app.transfers().take_upload(*upload);
    if (!taken.ok()) return finish_text(request, 400, taken.error());
    body = std::move(taken.value());
  } else {
    std::string& own = std::get<0>(body);
    if (const auto length = parse_u64(find_header(headers, facts::header::BODY_LENGTH));
        length && *length <= (1u << 30)) {
      own.reserve(static_cast<std::size_t>(*length) + 1);
    }
    std::string error;
    if (!read_body(request, own, error)) return finish_text(request, 400, error);
  }
  const std::string* via = find_header(headers, EXT_REQUEST_HEADER);
  const bool via_extension = via != nullptr && *via == EXT_REQUEST_VALUE;
  Headers visible;
  for (const auto& h : headers) {
    if (h.first != facts::header::UPLOAD) visible.push_back(h);
  }
  auto call = std::make_shared<CommandCall>(name, raw, std::move(body), std::move(visible), &app);
  if (entry->run_on == RunOn::main_thread) {
    g_object_ref(request);
    answer(app, request, entry->handler(*call), via_extension);
    g_object_unref(request);
    return;
  }
  auto result = std::make_shared<std::optional<Result<CommandReply>>>();
  g_object_ref(request);
  CommandHandler handler = entry->handler;
  run_blocking([call, result, handler] { result->emplace(handler(*call)); },
               [&app, request, result, via_extension] {
                 answer(app, request, std::move(**result), via_extension);
                 g_object_unref(request);
               });
}

// One slice of a large raw body: x-ovra-total is the whole size, x-ovra-offset
// where this slice goes.
void receive_upload(App& app, WebKitURISchemeRequest* request, const std::string& id, const Headers& headers) {
  const auto total = parse_u64(find_header(headers, facts::header::TOTAL));
  const auto offset = parse_u64(find_header(headers, facts::header::OFFSET));
  const auto length = parse_u64(find_header(headers, facts::header::SLICE_LENGTH));
  if (!total || !offset || !length || *offset > *total || *length > *total - *offset) {
    return finish_text(request, 400, "The upload slice is malformed.");
  }
  auto upload = app.transfers().upload(id, *total);
  if (!upload.ok()) return finish_text(request, 400, upload.error());
  std::string error;
  if (!read_exact(request, (*upload)->bytes.data() + *offset, *length, error)) return finish_text(request, 400, error);
  (*upload)->received += *length;
  finish(request, 200, "application/json", bytes_of("null"));
}

void send_blob_slice(App& app, WebKitURISchemeRequest* request, const std::string& id, const Headers& headers) {
  auto blob = app.transfers().find_blob(id);
  if (!blob) return finish_text(request, 404, "The reply is no longer there.");
  const std::size_t size = raw_size(blob->bytes);
  const auto start = parse_u64(find_header(headers, facts::header::START));
  const auto length = parse_u64(find_header(headers, facts::header::SLICE_LENGTH));
  if (!start || !length || *start > size || *length > size - *start) {
    return finish_text(request, 400, "The reply slice is out of range.");
  }
  // The slice points into the blob, which it keeps alive until WebKit is done.
  auto* keep = new std::shared_ptr<TransferStore::Blob>(blob);
  GBytes* slice = g_bytes_new_with_free_func(
      raw_data(blob->bytes) + *start, *length,
      [](gpointer p) { delete static_cast<std::shared_ptr<TransferStore::Blob>*>(p); }, keep);
  finish(request, 200, "application/octet-stream", slice);
}

}  // namespace

void handle_scheme_request(App& app, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(facts::PAGE_ORIGIN) + "/";
  if (uri == nullptr || !std::string_view(uri).starts_with(prefix)) {
    return finish_text(request, 404, "Not found");
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "/";
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = m ? m : "GET";

  const bool transport = path.starts_with(COMMAND_PATH) || path.starts_with(UPLOAD_PATH) ||
                         path.starts_with(BLOB_PATH) || path.starts_with(RELEASE_PATH) || path.starts_with(UNBULK_PATH);
  if (!transport) {
    if (method != "GET" && method != "HEAD") return finish_text(request, 405, "Method not allowed");
    const PageAsset* asset = find_asset(app.config().assets, path);
    if (asset == nullptr) return finish_text(request, 404, "Not found");
    auto bytes = decompress_asset(*asset);
    if (!bytes.ok()) return finish_text(request, 500, bytes.error());
    return finish(request, 200, std::string(content_type_for(asset->path)).c_str(), bytes_of(std::move(bytes.value())));
  }

  // Only our own page may call native code. A request from any other origin
  // (another site, a sandboxed or data: frame) carries an Origin header that
  // is not ours; our own page's requests carry none but name our page as the
  // referrer.
  const Headers headers = request_headers(request);
  if (method != "POST") return finish_text(request, 405, "Method not allowed");
  const std::string* origin = find_header(headers, "origin");
  const std::string* referer = find_header(headers, "referer");
  const bool ours =
      origin != nullptr ? *origin == ORIGIN : referer != nullptr && referer->starts_with(std::string(ORIGIN) + "/");
  if (!ours) return finish_text(request, 403, "Forbidden origin");

  auto rest = [&path](std::string_view p) {
    char* unescaped = g_uri_unescape_string(path.c_str() + p.size(), nullptr);
    std::string out = unescaped ? unescaped : "";
    g_free(unescaped);
    return out;
  };
  if (path.starts_with(COMMAND_PATH)) return run_command(app, request, rest(COMMAND_PATH), headers);
  if (path.starts_with(UPLOAD_PATH)) return receive_upload(app, request, rest(UPLOAD_PATH), headers);
  if (path.starts_with(BLOB_PATH)) return send_blob_slice(app, request, rest(BLOB_PATH), headers);
  if (path.starts_with(UNBULK_PATH)) return answer_withdrawn(app, request, rest(UNBULK_PATH));
  app.transfers().release_blob(rest(RELEASE_PATH));
  finish(request, 200, "application/json", bytes_of("null"));
}

}  // namespace ovra::shell
