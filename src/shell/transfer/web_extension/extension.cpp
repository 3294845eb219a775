// Runs inside WebKit's web process. Native -> page: the UI process hands a
// sealed memory file under a token; the page takes it once as a fresh typed
// array, or reads it piece by piece into buffers of its own and releases it.
// Page -> native: the page's body goes piece by piece into a memory file that
// is sent to the UI process as an upload (so that a body made while it is sent
// is never held whole in the page), or, for a save, straight into the
// temporary file the UI process handed over. Only our own page's main
// frame gets the object; everything here runs on the web process's main
// thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/allocation.h"
#include "base/facts.h"
#include "base/unique_fd.h"
#include "shell/transfer/holdings.h"
#include "shell/transfer/memory_file.h"
#include "shell/transfer/protocol.h"

namespace {

using namespace ovra::shell;
using ovra::UniqueFd;
using Clock = std::chrono::steady_clock;

WebKitWebExtension* the_extension = nullptr;
Holdings holdings;
Expiring<HeldReply>& held = holdings.replies;
Expiring<GrowingUpload>& growing = holdings.uploads;
guint sweep_timer = 0;

// While anything is held, a sweep each second drops what has expired.
void sweep_soon() {
  if (sweep_timer != 0) return;
  sweep_timer = g_timeout_add_seconds(
      1,
      [](gpointer) -> gboolean {
        holdings.expire(Clock::now());
        if (!holdings.empty()) return G_SOURCE_CONTINUE;
        sweep_timer = 0;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void refuse(WebKitUserMessage* message) {
  webkit_user_message_send_reply(message, webkit_user_message_new("ovra.refused", nullptr));
}

// A file to write the upload of that id into.
void on_file(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")) || fds == nullptr ||
      g_unix_fd_list_get_length(fds) != 1) {
    return refuse(message);
  }
  const char* id = nullptr;
  g_variant_get(params, "(&s)", &id);
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  if (!fd || growing.contains(id) ||
      !holdings.files.add(id, HeldReply{std::move(fd), 0, webkit_web_page_get_id(page)}, Clock::now())) {
    return refuse(message);
  }
  sweep_soon();
  webkit_user_message_send_reply(message, webkit_user_message_new(EXT_FILE_MESSAGE, nullptr));
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), EXT_FILE_MESSAGE) == 0) {
    on_file(page, message);
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), EXT_REPLY_MESSAGE) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || fds == nullptr ||
      g_unix_fd_list_get_length(fds) != 1) {
    refuse(message);
    return TRUE;
  }
  const char* token = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &token, &size);
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  const auto actual = fd ? memory_file_size(fd.get()) : ovra::Result<std::size_t>(ovra::fail("no file"));
  if (!actual.ok() || *actual != size ||
      !held.add(token, HeldReply{std::move(fd), static_cast<std::size_t>(size), webkit_web_page_get_id(page)},
                Clock::now())) {
    refuse(message);
    return TRUE;
  }
  sweep_soon();
  webkit_user_message_send_reply(message, webkit_user_message_new(EXT_REPLY_MESSAGE, nullptr));
  return TRUE;
}

// The reply this page holds under `token`, marked as used; else null.
HeldReply* held_by(const char* token, gpointer page) {
  HeldReply* entry = token != nullptr ? held.use(token, Clock::now()) : nullptr;
  return entry != nullptr && entry->page == GPOINTER_TO_SIZE(page) ? entry : nullptr;
}

// take(token): the reply's bytes as a Uint8Array, once; null for a token this
// page does not hold.
JSCValue* take(const char* token, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  if (held_by(token, page) == nullptr) return jsc_value_new_null(context);
  const HeldReply entry = std::move(*held.take(token));
  g_autoptr(JSCValue) array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, entry.size);
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
  const auto read = read_memory_file(entry.fd.get(), data, entry.size);
  if (!read.ok()) {
    jsc_context_throw(context, read.error().c_str());
    return jsc_value_new_null(context);
  }
  return static_cast<JSCValue*>(g_steal_pointer(&array));
}

// read(token, offset, target): copies the reply's bytes from `offset` into the
// whole of the typed array `target`; true once done, false for a token this
// page does not hold. A read past the reply's end is refused. Each read keeps
// the reply another while: a slow reader is still reading.
JSCValue* read_piece(const char* token, JSCValue* offset, JSCValue* target, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  HeldReply* entry = held_by(token, page);
  if (entry == nullptr) return jsc_value_new_boolean(context, FALSE);
  if (!jsc_value_is_number(offset) || !jsc_value_is_typed_array(target)) {
    jsc_context_throw(context, "read(token, offset, target) takes a string, a number and a typed array.");
    return jsc_value_new_undefined(context);
  }
  const double at = jsc_value_to_double(offset);
  const std::size_t length = jsc_value_typed_array_get_size(target);
  // In range before it is converted: NaN, fractions and huge numbers are refused too.
  if (!(at >= 0 && at <= static_cast<double>(entry->size)) || at != std::floor(at) ||
      length > entry->size - static_cast<std::size_t>(at)) {
    jsc_context_throw(context, "The read is outside the reply.");
    return jsc_value_new_undefined(context);
  }
  gsize elements = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(target, &elements));
  if (const auto done = read_memory_file_at(entry->fd.get(), data, length, static_cast<std::size_t>(at)); !done.ok()) {
    jsc_context_throw(context, done.error().c_str());
    return jsc_value_new_undefined(context);
  }
  return jsc_value_new_boolean(context, TRUE);
}

// release(token): the reply is no longer needed.
void release_reply(const char* token, gpointer page) {
  if (held_by(token, page) != nullptr) held.take(token);
}

void on_uploaded(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(JSCValue) done = static_cast<JSCValue*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  std::string text = "The upload did not arrive.";
  if (error != nullptr) {
    text += std::string(" ") + error->message;
  } else if (GVariant* params = webkit_user_message_get_parameters(reply);
             params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* answer = nullptr;
    g_variant_get(params, "(&s)", &answer);
    text = answer;
  }
  g_autoptr(JSCValue) ignored = jsc_value_function_call(done, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
}

// Sends the sealed file as the upload of that id; done gets the answer.
void send_upload(WebKitWebPage* page, const char* id, UniqueFd fd, JSCValue* done) {
  int handle = fd.release();
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&handle, 1);  // takes the file
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(EXT_UPLOAD_MESSAGE, g_variant_new("(s)", id), fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_uploaded, g_object_ref(done));
}

// Room the UI process takes at most for one upload.
constexpr double UPLOAD_LIMIT = static_cast<double>(ovra::facts::MAX_UPLOAD);

// The upload of that id begun by this page, marked as used; else throws.
GrowingUpload* growing_of(const char* id, gpointer page) {
  GrowingUpload* upload = id != nullptr ? growing.use(id, Clock::now()) : nullptr;
  if (upload == nullptr || upload->page != GPOINTER_TO_SIZE(page)) {
    jsc_context_throw(jsc_context_get_current(), "The upload is not there.");
    return nullptr;
  }
  return upload;
}

// Drops the upload and throws `text`: nothing is held after a failure.
void fail_growing(const char* id, const std::string& text) {
  growing.take(id);
  jsc_context_throw(jsc_context_get_current(), text.c_str());
}

bool whole_number(double v, double limit) { return std::isfinite(v) && v >= 0 && v <= limit && std::floor(v) == v; }

// beginUpload(id, total): an upload of `total` bytes, filled by writeUpload.
void begin_upload(const char* id, double total, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  const std::size_t id_size = id != nullptr ? std::strlen(id) : 0;
  if (id_size < 16 || id_size > 64 || !whole_number(total, std::numeric_limits<double>::max())) {
    return jsc_context_throw(context, "beginUpload(id, total) takes an id of 16 to 64 characters and a byte count.");
  }
  if (total > UPLOAD_LIMIT) return jsc_context_throw(context, "The upload is too large.");
  if (growing.contains(id)) return jsc_context_throw(context, "The upload is already begun.");
  if (const HeldReply* file = holdings.files.use(id, Clock::now());
      file != nullptr && file->page == GPOINTER_TO_SIZE(page)) {
    growing.add(id,
                GrowingUpload{std::move(holdings.files.take(id)->fd), static_cast<std::size_t>(total), 0,
                              GPOINTER_TO_SIZE(page), true},
                Clock::now());
    return;
  }
  const auto fd = empty_memory_file(static_cast<std::size_t>(total));
  if (!fd.ok()) return jsc_context_throw(context, fd.error().c_str());
  growing.add(id, GrowingUpload{UniqueFd(*fd), static_cast<std::size_t>(total), 0, GPOINTER_TO_SIZE(page)},
              Clock::now());
  sweep_soon();
}

// writeUpload(id, offset, bytes): the next piece, copied before it returns so
// that the page may reuse its buffer at once.
void write_upload(const char* id, double offset, JSCValue* bytes, gpointer page) {
  GrowingUpload* upload = growing_of(id, page);
  if (upload == nullptr) return;
  if (!jsc_value_is_typed_array(bytes)) return fail_growing(id, "writeUpload(id, offset, bytes) takes a typed array.");
  gsize length = 0;
  const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
  const std::size_t size = jsc_value_typed_array_get_size(bytes);
  if (!whole_number(offset, static_cast<double>(upload->total)) ||
      size > upload->total - static_cast<std::size_t>(offset)) {
    return fail_growing(id, "The piece lies outside the upload.");
  }
  if (static_cast<std::size_t>(offset) != upload->written) return fail_growing(id, "The piece is out of order.");
  if (auto put = write_memory_file(upload->fd.get(), upload->written, data, size); !put.ok())
    return fail_growing(id, put.error());
  // A file's write-back starts at once, so that little is left for its flush.
  if (upload->into_file)
    sync_file_range(upload->fd.get(), static_cast<off_t>(upload->written), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
  upload->written += size;
}

// finishUpload(id, done): seals the upload and sends it to the UI process;
// done gets "" once it is in place, else the failure text.
void finish_upload(const char* id, JSCValue* done, gpointer page_id) {
  const GrowingUpload* upload = growing_of(id, page_id);
  if (upload == nullptr) return;
  if (!jsc_value_is_function(done)) return fail_growing(id, "finishUpload(id, done) takes a function.");
  if (upload->written != upload->total) {
    return fail_growing(id, "The upload is incomplete: " + std::to_string(upload->written) + " of " +
                                std::to_string(upload->total) + " bytes.");
  }
  if (upload->into_file) {
    // The file is the UI process's: it is there already.
    growing.take(id);
    g_autoptr(JSCValue) ignored = jsc_value_function_call(done, G_TYPE_STRING, "", G_TYPE_NONE);
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id));
  if (page == nullptr) return fail_growing(id, "The page is gone.");
  if (auto sealed = seal_memory_file(upload->fd.get()); !sealed.ok()) return fail_growing(id, sealed.error());
  GrowingUpload finished = std::move(*growing.take(id));
  send_upload(page, id, std::move(finished.fd), done);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  const std::string ours = std::string(ovra::facts::PAGE_ORIGIN) + "/";
  if (uri == nullptr || !g_str_has_prefix(uri, ours.c_str())) return;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  gpointer page_id = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  g_autoptr(JSCValue) object = jsc_value_new_object(context, nullptr, nullptr);
  g_autoptr(JSCValue) take_fn =
      jsc_value_new_function(context, "take", G_CALLBACK(take), page_id, nullptr, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  g_autoptr(JSCValue) begin_fn = jsc_value_new_function(context, "beginUpload", G_CALLBACK(begin_upload), page_id,
                                                        nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_DOUBLE);
  g_autoptr(JSCValue) write_fn =
      jsc_value_new_function(context, "writeUpload", G_CALLBACK(write_upload), page_id, nullptr, G_TYPE_NONE, 3,
                             G_TYPE_STRING, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) finish_fn = jsc_value_new_function(context, "finishUpload", G_CALLBACK(finish_upload), page_id,
                                                         nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) read_fn =
      jsc_value_new_function(context, "read", G_CALLBACK(read_piece), page_id, nullptr, JSC_TYPE_VALUE, 3,
                             G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) release_fn = jsc_value_new_function(context, "release", G_CALLBACK(release_reply), page_id,
                                                          nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  jsc_value_object_set_property(object, "take", take_fn);
  jsc_value_object_set_property(object, "read", read_fn);
  jsc_value_object_set_property(object, "release", release_fn);
  jsc_value_object_set_property(object, "beginUpload", begin_fn);
  jsc_value_object_set_property(object, "writeUpload", write_fn);
  jsc_value_object_set_property(object, "finishUpload", finish_fn);
  jsc_context_set_value(context, EXT_PAGE_OBJECT, object);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  // The web view's media decoders allocate on threads of their own.
  ovra::bound_allocation_arenas();
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
