#pragma once
// How large bodies move between the page and native code. The way is the
// page's web-process extension: a raw reply is handed to it as a sealed memory
// file, and an upload comes from it as one. When the page has no extension or
// the extension refuses, bodies move on the custom scheme itself, large ones
// in slices (POST /__upload/<id>, /__blob/<id>, /__release/<id>). Main thread
// only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/facts.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "shell/transfer/body.h"
#include "shell/transfer/response.h"
#include "shell/transfer/store.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ovra::shell {

struct TransferOptions {
  // Uploads from a page of any other origin are refused.
  std::string origin;
  // Raw replies on the scheme above this size are fetched in slices.
  std::size_t reply_slice = facts::REPLY_SLICE;
  // Raw replies of at least this size go to the page's extension when the
  // page has it; 0 never loads the extension.
  std::size_t extension_min = facts::EXTENSION_REPLY_MIN;
};

// What a command call brings: its body and the headers its handler sees.
struct CallInput {
  Body body;
  Headers headers;
  // The page asked for large raw replies through its extension.
  bool via_extension = false;
};

class Transfers {
 public:
  explicit Transfers(TransferOptions options) : options_(std::move(options)) {}
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Loads the page's extension into `context`; false when it is turned off
  // or not installed (bodies then move on the scheme).
  bool load_extension(WebKitWebContext* context);
  // Takes the uploads the extension sends from `view`'s page, and hands raw
  // replies to it; the view outlives this.
  void attach(WebKitWebView* view);

  // A command call's body, JSON or raw: the upload its headers name, or the
  // request's own body.
  Result<CallInput> call_input(WebKitURISchemeRequest* request, Headers headers);
  // Answers the request with raw reply bytes.
  void reply(WebKitURISchemeRequest* request, Body bytes, bool via_extension);
  // Hands `fd` to the page's extension to write into under `id`, then answers
  // {"write": id}; fails, after `refused`, when the page has no extension or it refuses.
  void hand_file(WebKitURISchemeRequest* request, UniqueFd fd, const std::string& id, bool via_extension,
                 std::function<void()> refused);

  // True for the paths of the slices themselves.
  static bool is_slice_path(std::string_view path);
  // Serves one of them.
  void serve_slice(WebKitURISchemeRequest* request, const std::string& path, const Headers& headers);

  // Replies and uploads held in this process.
  std::size_t held() const { return store_.held(); }
  // Drops what the page stopped asking for (a reload, a crash).
  void sweep(TransferStore::Clock::time_point now) { store_.sweep(now); }

 private:
  void reply_on_scheme(WebKitURISchemeRequest* request, Body bytes);
  void receive_slice(WebKitURISchemeRequest* request, const std::string& id, const Headers& headers);
  void send_slice(WebKitURISchemeRequest* request, const std::string& id, const Headers& headers);

  TransferOptions options_;
  TransferStore store_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace ovra::shell
