// Runs inside WebKit's web process. Native -> page: the UI process hands a
// sealed memory file under a token; the page takes it once as a fresh typed
// array, or reads it piece by piece into buffers of its own and releases it.
// Page -> native: the page's typed array goes into a memory file that is sent
// to the UI process as an upload, whole or piece by piece (so that a body made
// while it is sent is never held whole in the page). Only our own page's main
// frame gets the object; everything here runs on the web process's main
// thread.
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "shell/extension_protocol.h"
#include "shell/memory_file.h"

namespace {

using namespace ovra::shell;

// A reply nobody takes is dropped as the transfer channel drops its offers.
constexpr guint HOLD_SECONDS = 30;

struct Held {
  int fd = -1;
  std::size_t size = 0;
  guint64 page = 0;
  guint timer = 0;
};

// Entries by token or id, each with its memory file and its expiry timer.
template <class Entry>
using Table = std::map<std::string, Entry, std::less<>>;

template <class Entry>
void drop_entry(Table<Entry>& table, typename Table<Entry>::iterator it, bool from_timer) {
  ::close(it->second.fd);
  if (!from_timer) g_source_remove(it->second.timer);
  table.erase(it);
}

// An entry nobody uses for HOLD_SECONDS is dropped; each use sets a new timer.
template <class Entry>
guint expire_later(Table<Entry>& table, const std::string& key) {
  struct Pending {
    Table<Entry>* table;
    std::string key;
  };
  return g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, HOLD_SECONDS,
      [](gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (auto it = pending->table->find(pending->key); it != pending->table->end()) {
          drop_entry(*pending->table, it, true);
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{&table, key}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

WebKitWebExtension* the_extension = nullptr;
Table<Held> held;

void refuse(WebKitUserMessage* message) {
  webkit_user_message_send_reply(message, webkit_user_message_new("ovra.refused", nullptr));
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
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
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  const auto actual = fd >= 0 ? memory_file_size(fd) : ovra::Result<std::size_t>(ovra::fail("no file"));
  if (!actual.ok() || *actual != size || held.contains(token)) {
    if (fd >= 0) ::close(fd);
    refuse(message);
    return TRUE;
  }
  Held entry{fd, static_cast<std::size_t>(size), webkit_web_page_get_id(page), expire_later(held, token)};
  held.emplace(token, entry);
  webkit_user_message_send_reply(message, webkit_user_message_new(EXT_REPLY_MESSAGE, nullptr));
  return TRUE;
}

// The reply this page holds under `token`, else the end of the map.
Table<Held>::iterator held_by(const char* token, gpointer page) {
  const auto it = token != nullptr ? held.find(std::string_view(token)) : held.end();
  if (it == held.end() || it->second.page != GPOINTER_TO_SIZE(page)) return held.end();
  return it;
}

// take(token): the reply's bytes as a Uint8Array, once; null for a token this
// page does not hold.
JSCValue* take(const char* token, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  const auto it = held_by(token, page);
  if (it == held.end()) return jsc_value_new_null(context);
  const Held entry = it->second;
  g_source_remove(entry.timer);
  held.erase(it);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, entry.size);
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
  const auto read = read_memory_file(entry.fd, data, entry.size);
  ::close(entry.fd);
  if (!read.ok()) {
    g_object_unref(array);
    jsc_context_throw(context, read.error().c_str());
    return jsc_value_new_null(context);
  }
  return array;
}

// read(token, offset, target): copies the reply's bytes from `offset` into the
// whole of the typed array `target`; true once done, false for a token this
// page does not hold. A read past the reply's end is refused. Each read keeps
// the reply another while: a slow reader is still reading.
JSCValue* read_piece(const char* token, JSCValue* offset, JSCValue* target, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  const auto it = held_by(token, page);
  if (it == held.end()) return jsc_value_new_boolean(context, FALSE);
  if (!jsc_value_is_number(offset) || !jsc_value_is_typed_array(target)) {
    jsc_context_throw(context, "read(token, offset, target) takes a string, a number and a typed array.");
    return jsc_value_new_undefined(context);
  }
  const double at = jsc_value_to_double(offset);
  const std::size_t length = jsc_value_typed_array_get_size(target);
  Held& entry = it->second;
  // In range before it is converted: NaN, fractions and huge numbers are refused too.
  if (!(at >= 0 && at <= static_cast<double>(entry.size)) || at != std::floor(at) ||
      length > entry.size - static_cast<std::size_t>(at)) {
    jsc_context_throw(context, "The read is outside the reply.");
    return jsc_value_new_undefined(context);
  }
  gsize elements = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(target, &elements));
  if (const auto done = read_memory_file_at(entry.fd, data, length, static_cast<std::size_t>(at)); !done.ok()) {
    jsc_context_throw(context, done.error().c_str());
    return jsc_value_new_undefined(context);
  }
  g_source_remove(entry.timer);
  entry.timer = expire_later(held, it->first);
  return jsc_value_new_boolean(context, TRUE);
}

// release(token): the reply is no longer needed.
void release_reply(const char* token, gpointer page) {
  if (const auto it = held_by(token, page); it != held.end()) drop_entry(held, it, false);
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
void send_upload(WebKitWebPage* page, const char* id, int fd, JSCValue* done) {
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the file
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(EXT_UPLOAD_MESSAGE, g_variant_new("(s)", id), fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_uploaded, g_object_ref(done));
}

// upload(id, bytes, done): sends the bytes as the upload of that id; done
// gets "" once it is in place, else the failure text.
void upload(const char* id, JSCValue* bytes, JSCValue* done, gpointer page_id) {
  JSCContext* context = jsc_context_get_current();
  if (id == nullptr || !jsc_value_is_typed_array(bytes) || !jsc_value_is_function(done)) {
    jsc_context_throw(context, "upload(id, bytes, done) takes a string, a typed array and a function.");
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id));
  if (page == nullptr) return jsc_context_throw(context, "The page is gone.");
  gsize length = 0;
  const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
  const auto fd = sealed_memory_file(data, jsc_value_typed_array_get_size(bytes));
  if (!fd.ok()) return jsc_context_throw(context, fd.error().c_str());
  send_upload(page, id, *fd, done);
}

// An upload made piece by piece, in order, into a memory file of its total.
struct Growing {
  int fd = -1;
  std::size_t total = 0;
  std::size_t written = 0;
  guint64 page = 0;
  guint timer = 0;
};

// Room the UI process takes at most for one upload.
constexpr double UPLOAD_LIMIT = 4.0 * 1024 * 1024 * 1024;

Table<Growing> growing;

// The upload of that id begun by this page, else throws.
Table<Growing>::iterator growing_of(const char* id, gpointer page) {
  const auto it = id != nullptr ? growing.find(std::string_view(id)) : growing.end();
  if (it == growing.end() || it->second.page != GPOINTER_TO_SIZE(page)) {
    jsc_context_throw(jsc_context_get_current(), "The upload is not there.");
    return growing.end();
  }
  return it;
}

// Drops the upload and throws `text`: nothing is held after a failure.
void fail_growing(Table<Growing>::iterator it, const std::string& text) {
  drop_entry(growing, it, false);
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
  if (growing.contains(std::string_view(id))) return jsc_context_throw(context, "The upload is already begun.");
  const auto fd = empty_memory_file(static_cast<std::size_t>(total));
  if (!fd.ok()) return jsc_context_throw(context, fd.error().c_str());
  growing.emplace(id,
                  Growing{*fd, static_cast<std::size_t>(total), 0, GPOINTER_TO_SIZE(page), expire_later(growing, id)});
}

// writeUpload(id, offset, bytes): the next piece, copied before it returns so
// that the page may reuse its buffer at once.
void write_upload(const char* id, double offset, JSCValue* bytes, gpointer page) {
  const auto it = growing_of(id, page);
  if (it == growing.end()) return;
  Growing& upload = it->second;
  if (!jsc_value_is_typed_array(bytes)) return fail_growing(it, "writeUpload(id, offset, bytes) takes a typed array.");
  gsize length = 0;
  const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
  const std::size_t size = jsc_value_typed_array_get_size(bytes);
  if (!whole_number(offset, static_cast<double>(upload.total)) ||
      size > upload.total - static_cast<std::size_t>(offset)) {
    return fail_growing(it, "The piece lies outside the upload.");
  }
  if (static_cast<std::size_t>(offset) != upload.written) return fail_growing(it, "The piece is out of order.");
  if (auto put = write_memory_file(upload.fd, upload.written, data, size); !put.ok())
    return fail_growing(it, put.error());
  upload.written += size;
  g_source_remove(upload.timer);
  upload.timer = expire_later(growing, it->first);
}

// finishUpload(id, done): seals the upload and sends it to the UI process;
// done gets "" once it is in place, else the failure text.
void finish_upload(const char* id, JSCValue* done, gpointer page_id) {
  const auto it = growing_of(id, page_id);
  if (it == growing.end()) return;
  if (!jsc_value_is_function(done)) return fail_growing(it, "finishUpload(id, done) takes a function.");
  const Growing upload = it->second;
  if (upload.written != upload.total) {
    return fail_growing(it, "The upload is incomplete: " + std::to_string(upload.written) + " of " +
                                std::to_string(upload.total) + " bytes.");
  }
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id));
  if (page == nullptr) return fail_growing(it, "The page is gone.");
  if (auto sealed = seal_memory_file(upload.fd); !sealed.ok()) return fail_growing(it, sealed.error());
  g_source_remove(upload.timer);
  growing.erase(it);
  send_upload(page, id, upload.fd, done);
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
  g_autoptr(JSCValue) upload_fn = jsc_value_new_function(context, "upload", G_CALLBACK(upload), page_id, nullptr,
                                                         G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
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
  jsc_value_object_set_property(object, "upload", upload_fn);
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
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
