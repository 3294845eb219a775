// Start-up in order, the setup hook and later launches.
#include "app/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/build_settings.h"
#include "app/command_surface.h"
#include "base/allocation.h"
#include "base/facts.h"
#include "base/json_read.h"
#include "base/machine_memory.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "ffmpeg/probe.h"
#include "mcp/http.h"
#include "mcp/tools.h"
#include "shell/process.h"
#include "shell/url_opener.h"
#include "sounds/automation_wav.h"
#include "sounds/budget.h"
#include "sounds/declared.h"
#include "sounds/read.h"

namespace ovra {
namespace {

constexpr std::size_t CONFIGURATION_STACK = 8u << 20;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Transport threads may still run: no destructors of statics behind them.
  std::_Exit(code);
}

class ShellPageWindow : public automation::PageWindow {
 public:
  explicit ShellPageWindow(shell::App& app) : app_(app) {}
  Status evaluate_script(std::string script) override {
    if (!app_.window_open()) return fail("the window is closed");
    app_.eval(std::move(script));
    return {};
  }

 private:
  shell::App& app_;
};

class ShellAppHandle : public automation::AppHandle {
 public:
  explicit ShellAppHandle(shell::App& app) : app_(app) {}
  std::shared_ptr<automation::PageWindow> main_window() override {
    if (!app_.window_open()) return nullptr;
    return std::make_shared<ShellPageWindow>(app_);
  }
  Status request_exit(int code) override {
    if (!app_.request_exit(code)) return fail("the event loop is not running");
    return {};
  }

 private:
  shell::App& app_;
};

std::string working_folder() {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return {};
  std::string out(cwd);
  std::free(cwd);
  return out;
}

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it; a failure ends start-up with 101 before any window exists.
shell::ShellConfig configuration_on_own_thread(const shell::PageAssets& assets) {
  struct Job {
    const shell::PageAssets* assets;
    std::optional<Result<shell::ShellConfig>> result;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIGURATION_STACK);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result.emplace(build_configuration(*j->assets));
        } catch (const std::exception& e) {
          j->result.emplace(fail(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    shell::print_diagnostic("cannot start the configuration thread: " + os_error_text(rc));
    end_process(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    shell::print_diagnostic("cannot build the application configuration: " +
                            (job.result ? job.result->error() : std::string("no result")));
    end_process(101);
  }
  return std::move(*job.result).value();
}

// In --mcp mode the client's pipes belong to the transport alone: everything
// else that writes to standard output (the web process, libraries) goes to
// standard error, and no child inherits the client's ends.
mcp::StdioOptions take_stdio() {
  mcp::StdioOptions options;
  UniqueFd in(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  UniqueFd out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!in || !out) return options;
  options.input_fd = in.release();
  options.output_fd = out.release();
  if (const UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC)); null) dup2(null.get(), STDIN_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  return options;
}

}  // namespace

automation::NativeFileServices native_file_services() {
  automation::NativeFileServices services;
  services.read_sound_bytes = [](const std::string& path) {
    sounds::SoundFiles thrown_away;
    // One byte past the limit is enough to know a file is too large; a sound
    // that would decode to more than an agent may add is not read at all.
    return sounds::read_sound_bytes(path, thrown_away,
                                    {.read_limit = mcp::MAX_AUTOMATION_AUDIO + 1,
                                     .sample_limit = facts::MAX_SOUND_SAMPLES * sounds::SAMPLE_BYTES,
                                     .sample_limit_error = mcp::AUTOMATION_SAMPLE_LIMIT_ERROR});
  };
  services.write_automation_wav = [](const std::string& path, std::vector<std::uint8_t> bytes, bool overwrite) {
    return sounds::write_automation_wav(path, sounds::Bytes(bytes.data(), bytes.size()), overwrite);
  };
  services.check_automation_wav_path = sounds::check_automation_wav_path;
  services.probe_ffmpeg = []() -> Result<nlohmann::json> {
    auto info = ffmpeg::probe_ffmpeg();
    if (!info) return info.failure();
    return ffmpeg::to_json(*info);
  };
  return services;
}

std::shared_ptr<automation::AppHandle> app_handle(shell::App& app) { return std::make_shared<ShellAppHandle>(app); }

Result<shell::ShellConfig> build_configuration(const shell::PageAssets& assets) {
  const shell::PageAsset* index = shell::find_asset(assets, "/index.html");
  if (index == nullptr) return fail("the embedded page has no index.html");
  if (auto text = shell::decompress_asset(*index); !text) return fail("the embedded page is damaged: " + text.error());
  return shell::editor_config(assets);
}

void setup_app(shell::App& app, const AppState& state, bool stdio, bool http, mcp::StdioOptions stdio_options) {
  state.bridge->set_app(app_handle(app));
  shell::close_on_termination_signals(app);
  if (http) {
    if (auto started = mcp::set_http(state.bridge, true); !started) shell::print_diagnostic(started.error());
  }
  if (stdio) {
    stdio_options.cleanup = [&app] { app.cleanup(); };
    try {
      std::thread(mcp::serve_stdio, state.bridge, std::move(stdio_options)).detach();
    } catch (const std::system_error& e) {
      // Without its reader an --mcp editor would never hear its client.
      shell::print_diagnostic(std::string("cannot read standard input: ") + e.what());
      app.request_exit(1);
    }
  }
}

void on_second_launch(shell::App& app, const AppState& state, const std::vector<std::string>& arguments,
                      const std::string& cwd) {
  std::vector<std::string> rest;
  if (!arguments.empty()) rest.assign(arguments.begin() + 1, arguments.end());
  // The later process parsed the same list already; its port is not used.
  if (auto launch = parse_launch_options(rest, state.bridge->port())) {
    if (!launch->files.empty()) {
      sounds::push_open_requests(*state.open_requests, launch->files, cwd);
      app.emit(facts::OPEN_SOUNDS_EVENT, nullptr);
    }
    if (launch->http) {
      if (auto started = mcp::set_http(state.bridge, true); !started) shell::print_diagnostic(started.error());
    }
  }
  app.bring_forward();
}

namespace {

// The page opens dropped files as it opens files dropped in a browser: it
// reads them through `read_sound_file` and keeps no handle of them.
void on_file_drop(shell::App& app, const std::vector<std::string>& paths) {
  std::vector<sounds::SoundHandle> handles;
  for (const auto& path : paths) handles.push_back(sounds::sound_handle_from_path(path));
  auto list = read_json(sounds::sound_handle_list_json(handles));
  if (list) app.emit(facts::DROP_FILES_EVENT, *list);
}

}  // namespace

void run_app(int argc, char** argv, AppOptions options) {
  bound_allocation_arenas();
  shell::hold_termination_signals();
  // A closed pipe on stdout or an FFmpeg child going away must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  shell::raise_descriptor_limit();
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto decision = decide_startup(arguments, std::getenv("OVRASOUND_MCP_PORT"));
  if (decision.exit_code) end_process(*decision.exit_code);
  const LaunchOptions& launch = decision.launch;

  shell::ShellConfig config = configuration_on_own_thread(options.assets);

  auto state = std::make_shared<AppState>();
  automation::BridgeOptions bridge_options;
  bridge_options.services = native_file_services();
  state->bridge = std::make_shared<automation::Bridge>(launch.port, launch.stdio, std::move(bridge_options));
  mcp::attach_http(state->bridge, {});
  state->open_requests = std::make_shared<sounds::OpenRequests>();
  const std::string folder = working_folder();
  sounds::push_open_requests(*state->open_requests, launch.files, folder);
  state->files = std::make_shared<sounds::SoundFiles>();
  state->memory = machine_memory();
  state->sample_budget = sounds::sample_budget(state->memory);
  state->open_url = options.open_url ? options.open_url : UrlOpener(shell::open_in_shell);
  state->web_host = WEB_HOST;

  const mcp::StdioOptions stdio_options = launch.stdio ? take_stdio() : mcp::StdioOptions{};
  config.arguments = arguments;
  config.developer_tools = DEVELOPER_TOOLS;
  if (!launch.stdio && !launch.new_window) {
    config.single_instance_id = shell::APP_ID;
    config.on_second_launch = [state](shell::App& app, std::vector<std::string> args, std::string cwd) {
      on_second_launch(app, *state, args, cwd);
    };
  }
  config.on_file_drop = [](shell::App& app, std::vector<std::string> paths) { on_file_drop(app, paths); };
  // Agents waiting on a page that is gone hear it at once, and wait for the next one.
  config.on_page_stopped = [bridge = state->bridge](shell::App&, const std::string& text) {
    bridge->page_stopped(text);
  };
  // Only the instance that opens the window reads ahead, once the page is on its way.
  std::string first_file = launch.files.empty() ? "" : sounds::join_open_path(folder, launch.files.front());
  config.setup = [state, stdio = launch.stdio, http = launch.http, stdio_options, first_file](shell::App& app) {
    if (!first_file.empty()) state->read_ahead->start(first_file, state->page_read_rules());
    setup_app(app, *state, stdio, http, stdio_options);
  };
  config.commands = command_dispatch(state);
  if (options.extra_commands) options.extra_commands(config.commands, state);

  end_process(shell::run_shell(std::move(config)));
}

}  // namespace ovra
