#pragma once
// A stand-in for the main window and its editor page. It runs its own "main
// thread", evaluates the bridge's automation call scripts there and answers
// them through automation_reply, as the page's command table does; it notes
// the calls the bridge abandons.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/bridge.h"
#include "automation/page_commands.h"
#include "base/base64.h"
#include "base/json_read.h"

namespace ovra::test {

using nlohmann::json;

struct PageCall {
  std::uint64_t id = 0;
  std::string name;
  json arguments;
  std::string script;
};

// A small valid 16-bit mono WAV, as the page's export_sound would produce it.
inline std::vector<std::uint8_t> tiny_wav(std::size_t frames = 4) {
  std::vector<std::uint8_t> out;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  const auto data = static_cast<std::uint32_t>(frames * 2);
  text("RIFF");
  put32(36 + data);
  text("WAVE");
  text("fmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(44100);
  put32(88200);
  put16(2);
  put16(16);
  text("data");
  put32(data);
  out.resize(out.size() + data, 0);
  return out;
}

class FakePage final : public automation::AppHandle,
                       public automation::PageWindow,
                       public std::enable_shared_from_this<FakePage> {
 public:
  // Returns the reply to send, or nothing to leave the call unanswered.
  using Handler = std::function<std::optional<json>(const PageCall& call)>;

  explicit FakePage(const std::shared_ptr<automation::Bridge>& bridge) : bridge_(bridge) {
    main_ = std::thread([this] { main_loop(); });
  }

  ~FakePage() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (main_.get_id() == std::this_thread::get_id()) {
      main_.detach();  // the last owner let go inside a task
    } else {
      main_.join();
    }
  }

  // What the page's own `run` answers: the editor state for every command,
  // a WAV for export_sound.
  static std::optional<json> editor(const PageCall& call) {
    if (call.name == "export_sound") {
      const auto depth = call.arguments.value("bit_depth", 16);
      return json{{"ok", true}, {"value", {{"base64", base64_encode(tiny_wav())}, {"bit_depth", depth}}}};
    }
    json state = {{"active_sound", 0},
                  {"sounds", json::array({{{"index", 0}, {"name", "Untitled"}, {"dirty", false}}})},
                  {"playing", false},
                  {"recording", false}};
    return json{{"ok", true}, {"value", state}};
  }

  void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // The web view refuses scripts, as when it is being torn down.
  void set_hand_over_failure(std::optional<std::string> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    hand_over_failure_ = std::move(failure);
  }
  void set_window_closed(bool closed) { window_closed_ = closed; }

  // The page installed its entry point: it calls automation_ready, on the main thread.
  void report_ready() {
    post([this] {
      if (const auto bridge = bridge_.lock()) automation::automation_ready(*bridge);
    });
  }

  // The page's process ended and the page loads again, as the shell reports
  // it: on the main thread.
  void report_stopped(std::string text) {
    post([this, text = std::move(text)] {
      if (const auto bridge = bridge_.lock()) bridge->page_stopped(text);
    });
  }

  // Answers an open call later, from any thread, through the main thread.
  void answer(std::uint64_t id, json reply) {
    post([this, id, reply = std::move(reply)]() mutable {
      --open_;
      if (const auto bridge = bridge_.lock()) automation::automation_reply(*bridge, id, std::move(reply));
    });
  }

  // Answers like `editor` after `delay`, without holding up the main thread.
  static Handler delayed(std::weak_ptr<FakePage> page, std::chrono::milliseconds delay) {
    return [page, delay](const PageCall& call) -> std::optional<json> {
      std::thread([page, delay, call] {
        std::this_thread::sleep_for(delay);
        if (const auto self = page.lock()) self->answer(call.id, *editor(call));
      }).detach();
      return std::nullopt;
    };
  }

  std::vector<PageCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The ids of the calls the bridge told the page to stop waiting for, in order.
  std::vector<std::uint64_t> abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }
  // Most calls that were open (received, not yet answered) at the same time.
  int most_open() const { return most_open_; }

  std::shared_ptr<automation::PageWindow> main_window() override {
    if (window_closed_) return nullptr;
    return std::shared_ptr<automation::PageWindow>(shared_from_this(), static_cast<automation::PageWindow*>(this));
  }

  Status request_exit(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exits_.push_back(code);
    return {};
  }

  Status evaluate_script(std::string script) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hand_over_failure_) return fail(*hand_over_failure_);
    }
    post([this, script = std::move(script)] { run_script(script); });
    return {};
  }

 private:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  void main_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // Reads "window.__ovrasoundAutomation.run(ID, NAME, ARGS)" back as the
  // JSON array [ID, NAME, ARGS]; anything else is an exception in the page,
  // which nobody hears about.
  void run_script(const std::string& script) {
    static const std::string abandon = "window.__ovrasoundAutomation.abandon(";
    if (script.rfind(abandon, 0) == 0 && script.back() == ')') {
      const auto id = read_json(script.substr(abandon.size(), script.size() - abandon.size() - 1));
      std::lock_guard<std::mutex> lock(mutex_);
      if (id && id->is_number_unsigned()) abandoned_.push_back(id->get<std::uint64_t>());
      return;
    }
    static const std::string prefix = "window.__ovrasoundAutomation.run(";
    if (script.rfind(prefix, 0) != 0 || script.back() != ')') return;
    std::string wrapped(1, '[');
    wrapped.append(script, prefix.size(), script.size() - prefix.size() - 1);
    wrapped += ']';
    auto parsed = read_json(wrapped);
    if (!parsed || parsed->size() != 3 || !(*parsed)[0].is_number_unsigned() || !(*parsed)[1].is_string()) return;
    PageCall call{(*parsed)[0].get<std::uint64_t>(), (*parsed)[1].get<std::string>(), (*parsed)[2], script};
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      handler = handler_;
    }
    const int now = ++open_;
    for (int seen = most_open_; now > seen && !most_open_.compare_exchange_weak(seen, now);) {
    }
    auto reply = handler ? handler(call) : editor(call);
    if (!reply) return;  // left open: answered later, or never
    --open_;
    if (const auto bridge = bridge_.lock()) automation::automation_reply(*bridge, call.id, std::move(*reply));
  }

  std::weak_ptr<automation::Bridge> bridge_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  Handler handler_;
  std::optional<std::string> hand_over_failure_;
  std::atomic<bool> window_closed_{false};
  std::vector<PageCall> calls_;
  std::vector<std::uint64_t> abandoned_;
  std::vector<int> exits_;
  std::atomic<int> open_{0};
  std::atomic<int> most_open_{0};
  std::thread main_;
};

}  // namespace ovra::test
