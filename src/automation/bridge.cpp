/*
 * Carries tool calls from the agent transports to the page and back. run_tool waits until the page
 * reports ready, registers a ReplySlot under a fresh id, and evaluates a script that runs the tool
 * in the page. It then blocks until automation_reply delivers the answer, page_stopped fails it,
 * or the reply timeout passes. The pages_stopped_ counter lets a call notice a reload that happens
 * between seeing the page ready and registering its slot. Services left unwired answer with a
 * failure.
 */
#include "automation/bridge.h"

#include <cstdio>

#include "base/facts.h"
#include "base/json_read.h"

namespace ovra::automation {

// One-shot reply channel: at most one answer is ever delivered, the page's
// reply or the reason there will be none.
struct Bridge::ReplySlot {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Result<json>> answer;

  // The first answer wins and later ones are dropped, so a reply racing page_stopped cannot
  // overwrite the failure. The notify happens after the lock is released.
  void deliver(Result<json> reply) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (answer) return;
      answer = std::move(reply);
    }
    arrived.notify_all();
  }

  // Returns empty when the deadline passes with no answer; otherwise the answer is moved out.
  std::optional<Result<json>> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_until(lock, deadline, [&] { return answer.has_value(); });
    return std::move(answer);
  }
};

namespace {

// A service the program did not wire in answers that it is not there, so the
// tools can call every service without asking first.
BridgeOptions with_unavailable(BridgeOptions options) {
  NativeFileServices& services = options.services;
  if (!services.read_sound_bytes) {
    services.read_sound_bytes = [](const std::string&) -> Result<std::vector<std::uint8_t>> {
      return fail("Reading sound files is not available in this build.");
    };
  }
  if (!services.write_automation_wav) {
    services.write_automation_wav = [](const std::string&, std::vector<std::uint8_t>, bool) -> Result<std::uint64_t> {
      return fail("Writing sound files is not available in this build.");
    };
  }
  if (!services.check_automation_wav_path) {
    services.check_automation_wav_path = [](const std::string&, bool) -> Status {
      return fail("Writing sound files is not available in this build.");
    };
  }
  if (!services.probe_ffmpeg) {
    services.probe_ffmpeg = []() -> Result<json> { return fail("FFmpeg information is not available in this build."); };
  }
  return options;
}

}  // namespace

Bridge::Bridge(std::uint16_t port, bool stdio, BridgeOptions options)
    : port_(port), stdio_(stdio), options_(with_unavailable(std::move(options))) {}

// Only the first application handed in is kept; later calls change nothing.
void Bridge::set_app(std::shared_ptr<AppHandle> app) {
  std::lock_guard<std::mutex> lock(app_mutex_);
  if (!app_) app_ = std::move(app);
}

std::shared_ptr<AppHandle> Bridge::app() const {
  std::lock_guard<std::mutex> lock(app_mutex_);
  return app_;
}

std::shared_ptr<HttpEndpoint> Bridge::http_endpoint(const std::function<std::shared_ptr<HttpEndpoint>()>& make) {
  std::lock_guard<std::mutex> lock(http_mutex_);
  // `make` runs only while no endpoint exists, so concurrent callers share one endpoint.
  if (!http_) http_ = make();
  return http_;
}

std::shared_ptr<HttpEndpoint> Bridge::http_endpoint() const {
  std::lock_guard<std::mutex> lock(http_mutex_);
  return http_;
}

Result<ToolOutput> Bridge::run_tool(std::string_view name, json arguments) {
  // Set once before the loop, so retries after a reload share a single wait for readiness.
  const auto ready_deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  for (;;) {
    std::uint64_t page = 0;
    {
      std::unique_lock<std::mutex> lock(ready_mutex_);
      ready_changed_.wait_until(lock, ready_deadline, [&] { return ready_; });
      if (!ready_) return fail("Ovra Sound's window did not finish loading");
      // The reload count is taken under the same lock as `ready_`, tying it to the readiness just
      // seen.
      page = pages_stopped_.load();
    }
    const auto app = this->app();
    if (!app) return fail("Ovra Sound is still starting");
    const auto window = app->main_window();
    if (!window) return fail("Ovra Sound's window is closed");

    auto slot = std::make_shared<ReplySlot>();
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      // The page stopped since it was seen ready: wait for the next one.
      if (pages_stopped_.load() != page) continue;
      id = next_id_.fetch_add(1);
      pending_[id] = slot;
    }
    std::string script = automation_script(id, name, arguments);
    arguments = json();  // the script holds the only copy now; audio can be large
    const auto remove_pending = [&] {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending_.erase(id);
    };
    if (const Status handed = window->evaluate_script(std::move(script)); !handed) {
      remove_pending();
      return fail("Could not reach the page: " + handed.error());
    }
    auto reply = slot->wait_until(std::chrono::steady_clock::now() + options_.reply_timeout);
    // The id is removed whether or not an answer came, so a reply arriving after the timeout is
    // discarded by automation_reply.
    remove_pending();
    if (!reply) {
      // A command that never ends would otherwise hold up every later call.
      // Nothing is reported back, and a page that is gone needs no telling.
      static_cast<void>(window->evaluate_script(abandon_script(id)));
      return fail("Timed out after " + seconds_text(options_.reply_timeout) + " waiting for " + std::string(name));
    }
    if (!reply->ok()) return reply->failure();
    return map_reply(reply->value());
  }
}

void Bridge::automation_ready() {
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_ = true;
  }
  ready_changed_.notify_all();
}

void Bridge::page_stopped(const std::string& text) {
  {
    // Clearing `ready_` first makes new calls wait. The count is raised under pending_mutex_, so
    // run_tool's check and its registration cannot straddle it, and every waiting call fails with
    // `text`.
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_ = false;
  }
  std::lock_guard<std::mutex> lock(pending_mutex_);
  ++pages_stopped_;
  for (auto& [id, slot] : pending_) slot->deliver(fail(text));
  pending_.clear();
}

void Bridge::automation_reply(std::uint64_t id, json reply) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  const auto entry = pending_.find(id);
  if (entry == pending_.end()) return;  // unknown, late or repeated: discarded
  // The slot is moved out and erased before delivery, so a repeated reply for this id finds
  // nothing.
  const auto slot = std::move(entry->second);
  pending_.erase(entry);
  slot->deliver(Result<json>(std::move(reply)));
}

// Id 7, name "play" and arguments {} produce window.<automation object>.run(7, "play", {}), with
// the name and arguments written as compact JSON.
std::string automation_script(std::uint64_t id, std::string_view name, const json& arguments) {
  std::string script = std::string("window.") + facts::AUTOMATION_OBJECT + ".run(";
  script += std::to_string(id);
  script += ", ";
  append_compact_json(script, json(std::string(name)));
  script += ", ";
  append_compact_json(script, arguments);
  script += ')';
  return script;
}

std::string abandon_script(std::uint64_t id) {
  return std::string("window.") + facts::AUTOMATION_OBJECT + ".abandon(" + std::to_string(id) + ')';
}

Result<ToolOutput> map_reply(const json& reply) {
  // {"ok":true,"value":3} gives 3; ok true without a value gives an empty output. Anything else
  // fails with the "error" string, or "Command failed" when there is none.
  const json* ok = member(reply, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    ToolOutput out;
    if (const json* value = member(reply, "value")) out.value = *value;
    return out;
  }
  const json* error = member(reply, "error");
  return fail(error && error->is_string() ? error->get<std::string>() : "Command failed");
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 2000 ms gives "2s". 1500 gives "1.500", trimmed to "1.5s". The trim cannot reach the dot,
  // because a remainder that is not zero leaves a non-zero digit among the last three.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string text(buffer);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

}  // namespace ovra::automation
