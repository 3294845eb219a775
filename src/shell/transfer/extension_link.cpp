/*
 * Moves large bodies between the UI process and the page's web-process extension as descriptors on
 * WebKit user messages. offer_to_page makes a sealed copy of the body on a pool thread, or
 * duplicates the descriptor when the body already is a sealed file, and sends it with a random
 * token. on_offered then gives `done` the token or the bytes back. on_message takes uploads from
 * pages under the origin, maps the file on a pool thread and stores it on the main thread before
 * answering. Each heap Offer is freed by whichever callback passes it to `done`.
 */
#include "shell/transfer/extension_link.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/gobject_ref.h"
#include "base/install_paths.h"
#include "base/random.h"
#include "base/sealed_file.h"
#include "shell/main_thread.h"
#include "shell/transfer/memory_file.h"
#include "shell/transfer/protocol.h"
#include "shell/transfer/store.h"

namespace ovra::shell {
namespace {

// Kept on the heap across the asynchronous send; the token is what the page asks for the bytes by.
struct Offer {
  Body bytes;
  std::string token;
  OfferDone done;
};

// Kept until the page's extension answers: refused, they go on the scheme instead.
void on_refused(Offer* offer) {
  // Taking ownership here frees the Offer once `done` has the bytes back.
  std::unique_ptr<Offer> owned(offer);
  owned->done(std::nullopt, std::move(owned->bytes));
}

void on_offered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Only a reply carrying the reply message name counts as taken; an error, a null reply or any
  // other name returns the bytes.
  if (reply != nullptr && std::strcmp(webkit_user_message_get_name(reply), EXT_REPLY_MESSAGE) == 0) {
    // The page's extension holds its own copy now.
    offer->done(offer->token, Body{});
    return;
  }
  // release hands the Offer to on_refused, which frees it, rather than this unique_ptr.
  on_refused(offer.release());
}

void answer_upload(WebKitUserMessage* message, const std::string& text) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(EXT_UPLOAD_MESSAGE, g_variant_new("(s)", text.c_str())));
}

struct Uploads {
  std::string origin;
  TransferStore* store;
};

// FALSE leaves other message names to other handlers; TRUE marks this message as handled here,
// refusals included.
gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (std::strcmp(webkit_user_message_get_name(message), EXT_UPLOAD_MESSAGE) != 0) return FALSE;
  const auto& uploads = *static_cast<const Uploads*>(data);
  // Only our own page uploads.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !g_str_has_prefix(uri, (uploads.origin + "/").c_str())) {
    answer_upload(message, "Forbidden origin");
    return TRUE;
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")) || fds == nullptr ||
      g_unix_fd_list_get_length(fds) != 1) {
    answer_upload(message, "The upload is malformed.");
    return TRUE;
  }
  const char* id = nullptr;
  g_variant_get(params, "(&s)", &id);
  // GLib returns a duplicate of the descriptor here, which SealedFile::adopt then owns.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) {
    answer_upload(message, "The upload is malformed.");
    return TRUE;
  }
  // Mapped on a pool thread, stored on the main thread: the command reads the
  // page's memory file itself, with no copy of it in this process.
  struct Arrival {
    std::string id;
    // A Result needs some value from the start; the pool-thread half overwrites it on both paths.
    Result<std::shared_ptr<const SealedFile>> mapped = fail(std::string());
  };
  auto arrival = std::make_shared<Arrival>();
  arrival->id = id;
  // The extra reference keeps the message alive until the main-thread half replies to it.
  const auto held = GObjectRef<WebKitUserMessage>::add(message);
  run_blocking(
      [fd, arrival] {
        auto adopted = SealedFile::adopt(UniqueFd(fd));
        if (!adopted) {
          arrival->mapped = adopted.failure();
        } else {
          arrival->mapped = std::make_shared<const SealedFile>(std::move(*adopted));
        }
      },
      [held, arrival, store = uploads.store] {
        // Empty text tells the page the upload is in place; a mapping or store failure is sent
        // back as text.
        std::string failure = arrival->mapped.ok() ? "" : arrival->mapped.error();
        if (arrival->mapped.ok()) {
          if (auto put = store->put_upload(arrival->id, Body(std::move(arrival->mapped.value()))); !put.ok()) {
            failure = put.error();
          }
        }
        answer_upload(held.get(), failure);
      });
  return TRUE;
}

}  // namespace

// False when the program's own path cannot be read or the extension folder is not a directory.
bool load_page_extension(WebKitWebContext* context) {
  const auto exe = executable_path();
  if (!exe.ok()) return false;
  const std::string folder = installed_path(*exe, EXT_FOLDER);
  if (folder.empty() || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) return false;
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  return true;
}

void take_extension_uploads(WebKitWebView* view, std::string origin, TransferStore& store) {
  // The Uploads record lives as long as the connection; the destroy notify deletes it when the
  // handler goes.
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_message), new Uploads{std::move(origin), &store},
      [](gpointer data, GClosure*) { delete static_cast<Uploads*>(data); }, GConnectFlags{});
}

void send_offer(WebKitWebView* view, Offer* offer, int handle) {
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&handle, 1);  // takes the file
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      EXT_REPLY_MESSAGE, g_variant_new("(st)", offer->token.c_str(), static_cast<guint64>(offer->bytes.size())), fds);
  // The Offer rides as callback data; on_offered takes ownership of it back.
  webkit_web_view_send_message_to_page(view, message, nullptr, on_offered, offer);
}

void hand_file_to_page(WebKitWebView* view, UniqueFd fd, const std::string& id, std::function<void(bool)> done) {
  // Released because the fd list owns the descriptor from here on.
  int handle = fd.release();
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&handle, 1);  // takes the file
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(EXT_FILE_MESSAGE, g_variant_new("(s)", id.c_str()), fds);
  webkit_web_view_send_message_to_page(
      view, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The heap copy of `done` is freed once it has been called.
        std::unique_ptr<std::function<void(bool)>> told(static_cast<std::function<void(bool)>*>(data));
        g_autoptr(GError) error = nullptr;
        // The extension answers with the file message name once it holds the file; anything else,
        // an error included, tells `done` false.
        g_autoptr(WebKitUserMessage) reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*told)(reply != nullptr && std::strcmp(webkit_user_message_get_name(reply), EXT_FILE_MESSAGE) == 0);
      },
      new std::function<void(bool)>(std::move(done)));
}

void offer_to_page(WebKitWebView* view, Body bytes, OfferDone done) {
  auto* offer = new Offer{std::move(bytes), random_hex(16), std::move(done)};
  if (const SealedFile* sealed = offer->bytes.sealed()) {
    // Already in shared memory: the extension gets its own descriptor of it.
    const int handle = ::fcntl(sealed->fd(), F_DUPFD_CLOEXEC, 0);
    // A failed duplicate hands the bytes back so they can go on the scheme instead.
    if (handle < 0) return on_refused(offer);
    return send_offer(view, offer, handle);
  }
  // Copying a large reply takes a while: not on the main thread.
  auto fd = std::make_shared<std::optional<Result<int>>>();
  // Holds the view so it is still valid when the main-thread half sends the offer.
  const auto held = GObjectRef<WebKitWebView>::add(view);
  run_blocking([offer, fd] { fd->emplace(sealed_memory_file(offer->bytes.data(), offer->bytes.size())); },
               [held, offer, fd] {
                 if (!fd->value().ok()) {
                   on_refused(offer);
                 } else {
                   send_offer(held.get(), offer, *fd->value());
                 }
               });
}

}  // namespace ovra::shell
