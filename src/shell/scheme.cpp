/*
 * Answers every request on the page's custom scheme. URIs outside the page origin get 404. Other
 * paths serve embedded assets, decompressed, to GET and HEAD only. Command and slice paths require
 * POST and an origin check. After that they either run a registered command or go to Transfers as
 * a slice. A command runs on the main thread or in the blocking pool, as its registry entry says,
 * and answer turns its reply variant into a response.
 */
#include "shell/scheme.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/gobject_ref.h"
#include "shell/facilities.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/transfer/transfer.h"

namespace ovra::shell {
namespace {

constexpr std::string_view COMMAND_PATH = facts::COMMAND_PATH;

// A failed result becomes a 400 carrying the error text. Body and FileForPage replies go through
// Transfers, which is told whether the input came via the extension. Parsed JSON is serialized
// here, and JsonText is sent exactly as held.
void answer(App& app, WebKitURISchemeRequest* request, Result<CommandReply> result, bool via_extension) {
  if (!result.ok()) return finish_text(request, 400, result.error());
  auto& value = result.value().value;
  if (Body* bytes = std::get_if<Body>(&value)) return app.transfers().reply(request, std::move(*bytes), via_extension);
  if (auto* file = std::get_if<FileForPage>(&value)) {
    return app.transfers().hand_file(request, std::move(*file->fd), file->id, via_extension, std::move(file->refused));
  }
  if (auto* json = std::get_if<nlohmann::json>(&value)) return finish_json(request, json->dump());
  finish_json(request, std::move(std::get<JsonText>(value).text));
}

void run_command(App& app, WebKitURISchemeRequest* request, const std::string& name, Headers headers) {
  const CommandRegistry::Entry* entry = nullptr;
  // A facility name is looked up in the shared facility table only after facility_allowed passes;
  // otherwise the answer is 403. Any other name comes from this app's own registry.
  if (is_facility_name(name)) {
    if (!facility_allowed(name)) return finish_text(request, 403, not_allowed_text(name));
    entry = facility_commands().find(name);
  } else {
    entry = app.config().commands.find(name);
  }
  if (entry == nullptr) return finish_text(request, 404, not_found_text(name));

  const std::string* type = find_header(headers, "content-type");
  // The flag records only whether the body was sent as octet-stream; it is passed to CommandCall
  // unchanged.
  const bool raw = type != nullptr && type->starts_with("application/octet-stream");
  auto input = app.transfers().call_input(request, std::move(headers));
  if (!input.ok()) return finish_text(request, 400, input.error());
  const bool via_extension = input->via_extension;
  auto call = std::make_shared<CommandCall>(name, raw, std::move(input->body), std::move(input->headers), &app);
  // The extra reference keeps the request alive until it is answered, including when the handler
  // finishes later on a pool thread. The completion lambda holds a copy, and the last copy
  // releases it.
  const auto held = GObjectRef<WebKitURISchemeRequest>::add(request);
  if (entry->run_on == RunOn::main_thread) {
    answer(app, held.get(), entry->handler(*call), via_extension);
    return;
  }
  // The pool thread fills this shared slot and the completion callback moves the result out on the
  // main thread. The handler is copied into the lambda rather than reached through entry.
  auto result = std::make_shared<std::optional<Result<CommandReply>>>();
  CommandHandler handler = entry->handler;
  run_blocking([call, result, handler] { result->emplace(handler(*call)); },
               [&app, held, result, via_extension] { answer(app, held.get(), std::move(**result), via_extension); });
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

  // Only the command prefix and slice paths count as transport; every other path is looked up as a
  // page asset.
  const bool transport = path.starts_with(COMMAND_PATH) || Transfers::is_slice_path(path);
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
  Headers headers = request_headers(request);
  if (method != "POST") return finish_text(request, 405, "Method not allowed");
  const std::string* origin = find_header(headers, "origin");
  const std::string* referer = find_header(headers, "referer");
  // With an Origin header present, it must equal ORIGIN exactly. Without one, the referer must
  // start with ORIGIN plus a slash: ORIGIN + "/index.html" passes, while an absent referer fails.
  const bool ours =
      origin != nullptr ? *origin == ORIGIN : referer != nullptr && referer->starts_with(std::string(ORIGIN) + "/");
  if (!ours) return finish_text(request, 403, "Forbidden origin");

  if (path.starts_with(COMMAND_PATH)) {
    // The command name is the rest of the path after the prefix, unescaped.
    return run_command(app, request, unescaped_after(path, COMMAND_PATH), std::move(headers));
  }
  app.transfers().serve_slice(request, path, headers);
}

}  // namespace ovra::shell
