#pragma once
// The desktop shell: one GTK window holding one web view that shows the
// embedded page from ovra://localhost/, the page's command transport, events
// into the page, and the single-instance hand-over. `run_shell` owns the
// event loop; `App` is the running application that handlers, the setup hook
// and transport threads talk to.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/facts.h"
#include "base/instance_folder.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/commands.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace ovra::shell {

class InstanceServer;
class Transfers;

using ovra::APP_ID;
inline constexpr const char* ORIGIN = facts::PAGE_ORIGIN;
// The event the page receives when the user asks to close the window; the
// page decides and destroys the window itself.
inline constexpr const char* CLOSE_REQUESTED_EVENT = facts::CLOSE_REQUESTED_EVENT;
// Told when the page's process died and the page was loaded again.
inline constexpr const char* PAGE_CRASHED_TEXT =
    "The editor stopped unexpectedly and has been started again. Unsaved changes made in it were lost.";
inline constexpr const char* PAGE_OUT_OF_MEMORY_TEXT =
    "The editor ran out of memory and has been started again. Unsaved changes made in it were lost.";

struct ShellConfig {
  PageAssets assets;
  CommandRegistry commands;
  std::string title = std::string(facts::PRODUCT_NAME);
  int width = 1400;
  int height = 860;
  int min_width = 800;
  int min_height = 560;
  // The window's and the web view's colour (CSS notation) until the page
  // paints: the page's own background, so that no white frame shows first.
  std::string background = facts::WINDOW_BACKGROUND;
  // The page is dark: GTK's own parts of the window (a select's list of
  // choices, the file dialogs) take the theme's dark variant to match.
  bool dark_theme = true;
  // PNG images of the window icon, any sizes.
  std::vector<std::string_view> icons;
  // Called once on the main thread after the window exists, before the page
  // can reach native code.
  std::function<void(class App&)> setup;
  // When set, a later launch hands its arguments (program path first) and
  // working folder to the running instance and ends with 0.
  std::optional<std::string> single_instance_id;
  std::function<void(class App&, std::vector<std::string>, std::string)> on_second_launch;
  std::vector<std::string> arguments;  // this launch's, for the hand-over
  // Files another program dropped on the window: their local paths, in order.
  std::function<void(class App&, std::vector<std::string>)> on_file_drop;
  // The page's process ended and the page is being loaded again; `text` says
  // so to the user (main thread).
  std::function<void(class App&, const std::string& text)> on_page_stopped;
  // How long a close request waits for the page to take it before the window
  // is closed without it.
  std::chrono::milliseconds close_answer_timeout{5000};
  // Raw replies on the scheme above this size are fetched by the page in slices.
  std::size_t reply_slice = facts::REPLY_SLICE;
  // Raw replies of at least this size go to the page's web-process extension
  // when the page has it (shell/transfer); 0 never loads the extension.
  std::size_t extension_reply_min = facts::EXTENSION_REPLY_MIN;
  bool developer_tools = false;
};

class App {
 public:
  explicit App(ShellConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- any thread ---
  // Sends an event to the page's listeners.
  void emit(const std::string& event, const nlohmann::json& payload);
  // Evaluates a script in the page on the main thread; `done` (optional) gets
  // the result as JSON text, or the failure, on the main thread.
  void eval(std::string script, std::function<void(Result<std::string>)> done = {});
  // Ends the event loop with `code`, without the page's exit check. False when
  // the loop is not running, so the caller must end the process itself.
  bool request_exit(int code);
  // Restores, shows and focuses the window.
  void bring_forward();
  // The main window exists and is not being destroyed.
  bool window_open() const { return window_open_.load(); }
  // Removes what the shell left on disk (the single-instance socket).
  void cleanup();

  // --- main thread ---
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const ShellConfig& config() const { return config_; }
  void destroy_window();
  // The page's listener bookkeeping, kept so that a close request without a
  // listener closes the window at once.
  void add_listener(const std::string& event);
  void remove_listener(const std::string& event);
  bool has_listener(const std::string& event) const;
  void reset_listeners() { listeners_.clear(); }

  // Large bodies between the page and native code.
  Transfers& transfers();

  // The folder of the file last chosen in a file dialog; empty before any.
  const std::string& last_dialog_folder() const { return last_dialog_folder_; }
  void set_last_dialog_folder(std::string folder) { last_dialog_folder_ = std::move(folder); }

  int run();  // builds the window and runs the loop; the loop's exit code

  struct Internals;

 private:
  ShellConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::string, int> listeners_;
  std::atomic<bool> running_{false};
  std::atomic<bool> window_open_{false};
  std::atomic<int> exit_code_{0};
  std::string last_dialog_folder_;
  bool page_crashed_ = false;
  bool closing_ = false;
  std::unique_ptr<Internals> in_;
  friend struct Internals;
  friend int run_shell(ShellConfig config);
};

// "ovrasound: {text}" and a line feed on standard error.
void print_diagnostic(const std::string& text);

// Runs the shell: hands over to a running instance (exit code 0), or builds
// the window and runs the event loop, returning its exit code. A failure to
// start (no display, no web view) is printed and answered with 1.
int run_shell(ShellConfig config);

// The editor's window: identity, size, icon and page.
ShellConfig editor_config(const PageAssets& assets);

}  // namespace ovra::shell
