/*
 * Moves large command bodies between the page and native code. An incoming body is either an
 * upload held in the store or the scheme request's own body. An upload is handed over by the
 * page's extension or built from sliced POSTs. An outgoing raw reply goes to the page's extension
 * when the page asked for that and the reply is large enough. Otherwise it is answered on the
 * scheme, either whole or parked as a blob that the page fetches by slice and then releases. Until
 * attach sets the view, reply always answers on the scheme and hand_file always refuses.
 */
#include "shell/transfer/transfer.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/facts.h"
#include "base/gobject_ref.h"
#include "shell/transfer/extension_link.h"
#include "shell/transfer/protocol.h"

namespace ovra::shell {
namespace {

constexpr std::string_view UPLOAD_PATH = facts::UPLOAD_PATH;
constexpr std::string_view BLOB_PATH = facts::BLOB_PATH;
constexpr std::string_view RELEASE_PATH = facts::RELEASE_PATH;
// Names the upload that is a raw call's body.
constexpr const char* UPLOAD_HEADER = facts::header::UPLOAD;

// Reads the whole request body into `into`.
bool read_body(WebKitURISchemeRequest* request, std::string& into, std::string& error) {
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  // A request with no body stream counts as an empty body, not as an error.
  if (!stream) return true;
  g_autoptr(GError) err = nullptr;
  std::size_t pos = 0;
  for (;;) {
    // The buffer grows only when less than 64 KiB is free past pos. It grows to the reserved
    // capacity when that is larger, else to twice the size plus 1 MiB, so an unreserved empty
    // string first gets 1 MiB.
    if (into.size() - pos < (1u << 16))
      into.resize(std::max<std::size_t>(into.capacity(), into.size() * 2 + (1u << 20)));
    gsize got = 0;
    if (!g_input_stream_read_all(stream, into.data() + pos, into.size() - pos, &got, nullptr, &err)) break;
    pos += got;
    if (pos < into.size()) break;  // read_all stops short only at the end
  }
  // Trims the spare room so `into` holds exactly the bytes read, also after an error.
  into.resize(pos);
  if (err != nullptr) {
    error = err->message;
    return false;
  }
  return true;
}

// Reads exactly `length` bytes of the request body into `dst`.
bool read_exact(WebKitURISchemeRequest* request, char* dst, std::size_t length, std::string& error) {
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    error = "The upload slice is empty.";
    // A missing body passes only when zero bytes were announced; the error text is set either way
    // but matters only on false.
    return length == 0;
  }
  g_autoptr(GError) err = nullptr;
  gsize got = 0;
  bool ok = g_input_stream_read_all(stream, dst, length, &got, nullptr, &err);
  if (ok && got != length) {
    ok = false;
    error = "The upload slice is shorter than announced.";
  }
  if (ok) {
    char probe;
    gsize extra = 0;
    // Reads one byte past the announced length: zero bytes is the normal end, and any byte means
    // the body is longer.
    if (g_input_stream_read_all(stream, &probe, 1, &extra, nullptr, &err) && extra != 0) {
      ok = false;
      error = "The upload slice is longer than announced.";
    }
  }
  if (err != nullptr) {
    ok = false;
    error = err->message;
  }
  return ok;
}

}  // namespace

bool Transfers::load_extension(WebKitWebContext* context) {
  // An extension_min of 0 turns the extension off, and load_page_extension is then not called at
  // all.
  return options_.extension_min > 0 && load_page_extension(context);
}

void Transfers::attach(WebKitWebView* view) {
  view_ = view;
  take_extension_uploads(view, options_.origin, store_);
}

Result<CallInput> Transfers::call_input(WebKitURISchemeRequest* request, Headers headers) {
  CallInput input;
  const std::string* type = find_header(headers, "content-type");
  // The upload header is honoured only on a raw call; a JSON call that carries it still reads its
  // own body.
  const bool raw = type != nullptr && type->starts_with("application/octet-stream");
  if (const std::string* upload = find_header(headers, UPLOAD_HEADER); upload != nullptr && raw) {
    auto taken = store_.take_upload(*upload);
    if (!taken.ok()) return taken.failure();
    input.body = std::move(taken.value());
  } else {
    ByteString own;
    // Reserving one byte past the announced length lets read_body finish in one read. For a 100
    // MiB body the buffer is 100 MiB + 1, read_all stops one byte short, and the loop ends without
    // doubling the buffer. Lengths over 1 GiB are not used for a reservation.
    if (const auto length = header_u64(headers, facts::header::BODY_LENGTH); length && *length <= (1u << 30)) {
      own.reserve(static_cast<std::size_t>(*length) + 1);
    }
    std::string error;
    if (!read_body(request, own, error)) return fail(error);
    input.body = std::move(own);
  }
  const std::string* via = find_header(headers, EXT_REQUEST_HEADER);
  input.via_extension = via != nullptr && *via == EXT_REQUEST_VALUE;
  // The upload header is removed so that the handler sees only the call's own headers.
  std::erase_if(headers, [](const auto& h) { return h.first == UPLOAD_HEADER; });
  input.headers = std::move(headers);
  return input;
}

void Transfers::reply(WebKitURISchemeRequest* request, Body bytes, bool via_extension) {
  const std::size_t extension_min = options_.extension_min;
  // Any one of these sends the reply on the scheme: the page did not ask, the extension is off,
  // the reply is under extension_min, or no view is attached.
  if (!via_extension || extension_min == 0 || bytes.size() < extension_min || view_ == nullptr) {
    return reply_on_scheme(request, std::move(bytes));
  }
  // The extra reference keeps the request alive until offer_to_page's callback answers it.
  const auto held = GObjectRef<WebKitURISchemeRequest>::add(request);
  const std::string length = std::to_string(bytes.size());
  offer_to_page(view_, std::move(bytes), [this, held, length](std::optional<std::string> token, Body back) {
    // With a token, the page reads the bytes through its extension, so the scheme answer is empty.
    // Without one, the bytes come back and are answered on the scheme.
    if (token) {
      finish_empty(held.get(), {{EXT_REPLY_HEADER, *token}, {facts::header::LENGTH, length}});
    } else {
      reply_on_scheme(held.get(), std::move(back));
    }
  });
}

void Transfers::hand_file(WebKitURISchemeRequest* request, UniqueFd fd, const std::string& id, bool via_extension,
                          std::function<void()> refused) {
  static constexpr const char* CANNOT = "The page cannot write into the file.";
  if (!via_extension || options_.extension_min == 0 || view_ == nullptr) {
    // `refused` runs before the 400 answer, both here and when the page declines.
    if (refused) refused();
    return finish_text(request, 400, CANNOT);
  }
  const auto held = GObjectRef<WebKitURISchemeRequest>::add(request);
  hand_file_to_page(view_, std::move(fd), id, [held, id, refused = std::move(refused)](bool taken) {
    if (taken) {
      finish_json(held.get(), nlohmann::json{{"write", id}}.dump());
    } else {
      if (refused) refused();
      finish_text(held.get(), 400, CANNOT);
    }
  });
}

// In this answer, or in slices the page fetches one by one.
void Transfers::reply_on_scheme(WebKitURISchemeRequest* request, Body bytes) {
  // A reply of exactly reply_slice bytes still goes whole.
  if (bytes.size() <= options_.reply_slice) {
    return finish(request, 200, "application/octet-stream", bytes_of(std::move(bytes)));
  }
  const std::string length = std::to_string(bytes.size());
  const std::string id = store_.store_blob(std::move(bytes));
  finish_empty(request, {{facts::header::BLOB, id},
                         {facts::header::LENGTH, length},
                         {facts::header::SLICE, std::to_string(options_.reply_slice)}});
}

bool Transfers::is_slice_path(std::string_view path) {
  return path.starts_with(UPLOAD_PATH) || path.starts_with(BLOB_PATH) || path.starts_with(RELEASE_PATH);
}

void Transfers::serve_slice(WebKitURISchemeRequest* request, const std::string& path, const Headers& headers) {
  if (path.starts_with(UPLOAD_PATH)) return receive_slice(request, unescaped_after(path, UPLOAD_PATH), headers);
  if (path.starts_with(BLOB_PATH)) return send_slice(request, unescaped_after(path, BLOB_PATH), headers);
  // Any slice path that is neither an upload nor a blob is taken as a release. Releasing an
  // unknown id does nothing, and the answer is null either way.
  store_.release_blob(unescaped_after(path, RELEASE_PATH));
  finish_json(request, "null");
}

// One slice of a large raw body: x-ovra-total is the whole size, x-ovra-offset
// where this slice goes.
void Transfers::receive_slice(WebKitURISchemeRequest* request, const std::string& id, const Headers& headers) {
  const auto total = header_u64(headers, facts::header::TOTAL);
  const auto offset = header_u64(headers, facts::header::OFFSET);
  const auto length = header_u64(headers, facts::header::SLICE_LENGTH);
  // The bound is checked as length > total - offset after offset <= total, so it cannot overflow.
  // For total 100, offset 90 and length 20, this gives 20 > 10 and the slice is refused.
  if (!total || !offset || !length || *offset > *total || *length > *total - *offset) {
    return finish_text(request, 400, "The upload slice is malformed.");
  }
  // The first slice of an id allocates the whole zeroed buffer; each later slice must announce the
  // same total.
  auto upload = store_.upload(id, *total);
  if (!upload.ok()) return finish_text(request, 400, upload.error());
  std::string error;
  if (!read_exact(request, (*upload)->bytes.data() + *offset, *length, error)) return finish_text(request, 400, error);
  (*upload)->received += *length;
  finish_json(request, "null");
}

void Transfers::send_slice(WebKitURISchemeRequest* request, const std::string& id, const Headers& headers) {
  auto blob = store_.find_blob(id);
  // A blob that was released or swept away answers 404.
  if (!blob) return finish_text(request, 404, "The reply is no longer there.");
  const std::size_t size = blob->size();
  const auto start = header_u64(headers, facts::header::START);
  const auto length = header_u64(headers, facts::header::SLICE_LENGTH);
  if (!start || !length || *start > size || *length > size - *start) {
    return finish_text(request, 400, "The reply slice is out of range.");
  }
  // The slice points into the blob, which it keeps alive until WebKit is done.
  auto* keep = new std::shared_ptr<const Body>(blob);
  // No bytes are copied. A release or sweep in the meantime only drops the store's reference, and
  // the bytes go when the GBytes is freed.
  GBytes* slice = g_bytes_new_with_free_func(
      blob->data() + *start, *length, [](gpointer p) { delete static_cast<std::shared_ptr<const Body>*>(p); }, keep);
  finish(request, 200, "application/octet-stream", slice);
}

}  // namespace ovra::shell
