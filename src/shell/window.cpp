// The application: the window with its web view, events into the page, the
// close request and the end of the run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/file_drop.h"
#include "shell/icons.h"
#include "shell/main_thread.h"
#include "shell/process.h"
#include "shell/scheme.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/transfer/transfer.h"
#include "shell/web_context.h"
#include "shell/web_policies.h"
#include "shell/window_look.h"
#include "shell/window_size.h"

namespace ovra::shell {
const std::string START_PAGE = std::string(facts::PAGE_ORIGIN) + "/index.html";

struct App::Internals {
  explicit Internals(const ShellConfig& config)
      : transfers(TransferOptions{ORIGIN, config.reply_slice, config.extension_reply_min}) {}

  Transfers transfers;
  std::unique_ptr<InstanceServer> instance;
  guint close_timer = 0;
  guint sweep_timer = 0;
  GtkWidget* notice = nullptr;
  // Not a GObject, so not a GObjectRef: released with the app.
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop{nullptr, g_main_loop_unref};

  static void say(const std::string& text) { print_diagnostic(text); }

  // The web view with its context, settings and policies, wired to the app.
  static void build_view(App* app) {
    const ShellConfig& config = app->config_;
    g_autoptr(WebKitWebsiteDataManager) data = editor_website_data();
    WebKitWebContext* context = editor_web_context(data, on_scheme, app);
    if (config.extension_reply_min > 0 && !app->in_->transfers.load_extension(context)) {
      say("the page's extension is not installed; large transfers take the slower way.");
    }
    g_autoptr(WebKitSettings) settings = editor_web_settings(config.developer_tools);
    // Agents start playback with no user gesture behind it; the page is ours.
    g_autoptr(WebKitWebsitePolicies) policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                       settings, "website-policies", policies, nullptr));
    app->view_ = view;
    apply_web_view_policies(view, config.developer_tools);
    app->in_->transfers.attach(view);
    if (config.on_file_drop) {
      take_file_drops(view,
                      [app](std::vector<std::string> paths) { app->config_.on_file_drop(*app, std::move(paths)); });
    }
    if (const auto background = parse_colour(config.background))
      webkit_web_view_set_background_color(view, &*background);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), app);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), app);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), app);
  }

  // The main window around the view, not shown yet.
  static void build_window(App* app) {
    const ShellConfig& config = app->config_;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    app->window_ = window;
    gtk_window_set_title(window, config.title.c_str());
    const Area area = work_area(window);
    const Size first =
        fit_to_area({config.width, config.height}, {config.min_width, config.min_height}, {area.width, area.height});
    gtk_window_set_default_size(window, first.width, first.height);
    gtk_window_set_role(window, "main");
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_window_icons(window, config.icons);
    if (parse_colour(config.background)) paint_window_background(window, config.background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app->view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), app);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), app);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    handle_scheme_request(*static_cast<App*>(data), request);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* app = static_cast<App*>(data);
      app->reset_listeners();
      app->page_crashed_ = false;
    }
  }

  // The window's title is the page's: the current sound, its unsaved mark, the product.
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (app->window_ != nullptr && title != nullptr && title[0] != '\0') gtk_window_set_title(app->window_, title);
  }

  // A dead page cannot be used or closed from within: the editor starts
  // afresh in the same window, and the user learns what was lost.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->page_crashed_ = true;
    app->reset_listeners();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || app->window_ == nullptr) return;
    const char* text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PAGE_OUT_OF_MEMORY_TEXT : PAGE_CRASHED_TEXT;
    say(text);
    if (app->config_.on_page_stopped) app->config_.on_page_stopped(*app, text);
    webkit_web_view_load_uri(view, START_PAGE.c_str());
    show_notice(app, text);
  }

  // One notice at a time, beside the window and not in its way.
  static void show_notice(App* app, const char* text) {
    if (app->in_->notice != nullptr) gtk_widget_destroy(app->in_->notice);
    GtkWidget* notice = gtk_message_dialog_new(app->window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(notice), app->config_.title.c_str());
    g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(notice, "destroy", G_CALLBACK(gtk_widget_destroyed), &app->in_->notice);
    app->in_->notice = notice;
    gtk_widget_show(notice);
  }

  static void on_responsive(GObject* view, GParamSpec*, gpointer) {
    if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) {
      say("the editor page does not respond; closing the window now closes it without asking.");
    }
  }

  static gboolean on_close_timeout(gpointer data) {
    auto* app = static_cast<App*>(data);
    app->in_->close_timer = 0;
    say("the editor page did not take the close request; closing the window.");
    app->destroy_window();
    return G_SOURCE_REMOVE;
  }

  // The page decides about closing; without a healthy page listening, the window closes.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (app->view_ == nullptr || app->page_crashed_ || !app->has_listener(CLOSE_REQUESTED_EVENT)) return FALSE;
    if (!webkit_web_view_get_is_web_process_responsive(app->view_)) {
      say("the editor page does not respond; closing the window without asking it.");
      return FALSE;
    }
    // A second request while the page has not even taken the first one: the
    // timer already runs.
    if (app->in_->close_timer == 0) {
      const auto ms = static_cast<guint>(app->config_.close_answer_timeout.count());
      app->in_->close_timer = g_timeout_add(ms, on_close_timeout, app);
      app->eval(dispatch_script(CLOSE_REQUESTED_EVENT, nullptr), [app](Result<std::string>) {
        // The page ran its listener: it has the request now.
        if (app->in_->close_timer != 0) {
          g_source_remove(app->in_->close_timer);
          app->in_->close_timer = 0;
        }
      });
    }
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->window_open_.store(false);
    app->window_ = nullptr;
    app->view_ = nullptr;
    if (app->in_->close_timer != 0) {
      g_source_remove(app->in_->close_timer);
      app->in_->close_timer = 0;
    }
    if (app->in_->loop) g_main_loop_quit(app->in_->loop.get());
  }

  static gboolean on_sweep(gpointer data) {
    // Slices the page stopped asking for (a reload, a crash) are dropped once they expire.
    static_cast<App*>(data)->in_->transfers.sweep(std::chrono::steady_clock::now());
    return G_SOURCE_CONTINUE;
  }

  static std::string dispatch_script(const std::string& event, const nlohmann::json& payload) {
    const nlohmann::json name = event;
    const std::string object = std::string("window.") + facts::SHELL_OBJECT;
    return object + "&&" + object + ".dispatch(" + name.dump() + "," +
           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  }

  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(Result<std::string>)>> done(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
      if (*done) (*done)(fail(error ? error->message : "The script failed."));
      return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      g_autofree char* text = jsc_value_to_json(value, 0);
      if (text != nullptr) json = text;
    }
    if (*done) (*done)(std::move(json));
  }
};

void print_diagnostic(const std::string& text) {
  const std::string line = "ovrasound: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

App::App(ShellConfig config) : config_(std::move(config)), in_(std::make_unique<Internals>(config_)) {}

App::~App() {
  if (in_->sweep_timer != 0) g_source_remove(in_->sweep_timer);
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  eval(Internals::dispatch_script(event, payload));
}

void App::eval(std::string script, std::function<void(Result<std::string>)> done) {
  run_on_main([this, script = std::move(script), done = std::move(done)]() mutable {
    if (view_ == nullptr) {
      if (done) done(fail("The window is gone."));
      return;
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, Internals::on_evaluated,
                                        new std::function<void(Result<std::string>)>(std::move(done)));
  });
}

bool App::request_exit(int code) {
  if (!running_.load()) return false;
  exit_code_.store(code);
  run_on_main([this] {
    if (window_ != nullptr) {
      destroy_window();
    } else if (in_->loop) {
      g_main_loop_quit(in_->loop.get());
    }
  });
  return true;
}

void App::bring_forward() {
  run_on_main([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  });
}

void App::cleanup() {
  if (in_->instance) in_->instance->remove_socket();
}

void App::destroy_window() {
  if (window_ == nullptr || closing_) return;
  closing_ = true;
  window_open_.store(false);
  // Not from inside the request that asked for it: that request still answers.
  g_idle_add(
      [](gpointer data) {
        auto* app = static_cast<App*>(data);
        if (app->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(app->window_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void App::add_listener(const std::string& event) { ++listeners_[event]; }

void App::remove_listener(const std::string& event) {
  const auto it = listeners_.find(event);
  if (it != listeners_.end() && --it->second <= 0) listeners_.erase(it);
}

bool App::has_listener(const std::string& event) const { return listeners_.contains(event); }

Transfers& App::transfers() { return in_->transfers; }

int App::run() {
  set_main_thread();
  in_->loop.reset(g_main_loop_new(nullptr, FALSE));
  if (config_.dark_theme) prefer_dark_theme();
  Internals::build_view(this);
  // Starting the load spawns the web and network processes; they start up
  // while the window is built and shown. Nothing the page asks for is
  // answered before the main loop runs, by then everything below is ready.
  webkit_web_view_load_uri(view_, START_PAGE.c_str());
  Internals::build_window(this);
  in_->sweep_timer = g_timeout_add_seconds(10, Internals::on_sweep, this);

  if (in_->instance) {
    in_->instance->start([this](std::vector<std::string> args, std::string cwd) {
      if (config_.on_second_launch) config_.on_second_launch(*this, std::move(args), std::move(cwd));
    });
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  window_open_.store(true);
  running_.store(true);
  if (config_.setup) config_.setup(*this);
  g_main_loop_run(in_->loop.get());
  running_.store(false);
  cleanup();
  return exit_code_.load();
}

ShellConfig editor_config(const PageAssets& assets) {
  ShellConfig config;
  config.assets = assets;
  config.icons = window_icons();
  return config;
}

int run_shell(ShellConfig config) {
  // Only a build for debugging the page keeps the inspector's switches.
  if (!config.developer_tools) clear_inspector_environment();
  std::unique_ptr<InstanceServer> server;
  if (config.single_instance_id) {
    auto claim = claim_instance(*config.single_instance_id, config.arguments);
    if (claim.forwarded) return 0;
    if (!claim.error.empty()) print_diagnostic(claim.error);
    server = std::move(claim.server);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("ovrasound: cannot open the window: no display is available.\n", stderr);
    if (server) server->remove_socket();
    return 1;
  }
  // One application object for the whole run; transport threads may still
  // hold it while the process ends, so it is never destroyed.
  auto* app = new App(std::move(config));
  app->in_->instance = std::move(server);
  return app->run();
}

}  // namespace ovra::shell
