#pragma once
// The UI process's side of the page's web-process extension (web_extension/):
// large replies handed to the page as sealed memory files, large uploads taken
// from them. Main thread only.
#include <functional>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "shell/transfer/body.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ovra::shell {

class TransferStore;

// Loads the extension from the folder beside the program or among its
// installed files; false when it is not there.
bool load_page_extension(WebKitWebContext* context);
// Takes the uploads the extension sends from a page of `origin` into `store`.
void take_extension_uploads(WebKitWebView* view, std::string origin, TransferStore& store);

// Hands `bytes` to the page's extension. `done` gets the token the page takes
// them with, or, when the extension cannot hold them, the bytes back.
using OfferDone = std::function<void(std::optional<std::string> token, Body back)>;
void offer_to_page(WebKitWebView* view, Body bytes, OfferDone done);
// Hands the page's extension a file to write an upload into, under `id`;
// `done` learns whether it holds it.
void hand_file_to_page(WebKitWebView* view, UniqueFd fd, const std::string& id, std::function<void(bool)> done);

}  // namespace ovra::shell
