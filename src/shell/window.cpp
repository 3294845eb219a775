// The application: the window with its web view, events into the page, the
// close request and the end of the run.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "base/os_error.h"
#include "shell/bulk_memory.h"
#include "shell/bulk_server.h"
#include "shell/file_drop.h"
#include "shell/icons.h"
#include "shell/main_thread.h"
#include "shell/page_extension.h"
#include "shell/scheme.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/web_policies.h"
#include "shell/window_size.h"

namespace ovra::shell {
namespace {

// The free area of the screen the window opens on (panels and docks left
// out); empty when no screen is known.
Size screen_work_area(GdkDisplay* display) {
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

}  // namespace

constexpr const char* START_PAGE = "ovra://localhost/index.html";

struct App::Internals {
  TransferStore transfers;
  std::unique_ptr<InstanceServer> instance;
  std::unique_ptr<BulkServer> bulk;
  guint close_timer = 0;
  guint sweep_timer = 0;
  GtkWidget* notice = nullptr;
  GMainLoop* loop = nullptr;

  static void say(const std::string& text) { print_diagnostic(text); }

  // The transfer channel starts on the blocking pool (asking for the proxy
  // settings may take a while); until it stands, large replies go in slices.
  static void start_bulk(App* app) {
    BulkOptions options;
    options.origin = ORIGIN;
    options.reserved_port = app->config_.reserved_port;
    options.token_lifetime = app->config_.bulk_token_lifetime;
    auto result = std::make_shared<std::optional<Result<std::unique_ptr<BulkServer>>>>();
    run_blocking(
        [options, result] {
          auto started = BulkServer::start(options);
          const bool direct = !started.ok() || BulkServer::reached_directly(
                                                   "http://127.0.0.1:" + std::to_string((*started)->port()) + "/");
          if (direct) {
            result->emplace(std::move(started));
          } else {
            result->emplace(fail("the proxy settings do not exempt 127.0.0.1"));
          }
        },
        [app, result] {
          if ((*result)->ok()) {
            app->in_->bulk = std::move((*result)->value());
          } else {
            say((*result)->error() + "; large replies take the slower way.");
          }
        });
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
    webkit_web_view_load_uri(view, START_PAGE);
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
    if (app->in_->loop != nullptr) g_main_loop_quit(app->in_->loop);
  }

  static gboolean on_sweep(gpointer data) {
    // Slices the page stopped asking for (a reload, a crash) are dropped after a minute.
    static_cast<App*>(data)->in_->transfers.sweep();
    return G_SOURCE_CONTINUE;
  }

  static std::string dispatch_script(const std::string& event, const nlohmann::json& payload) {
    const nlohmann::json name = event;
    return "window.__ovraShell&&window.__ovraShell.dispatch(" + name.dump() + "," +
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

App::App(ShellConfig config) : config_(std::move(config)), in_(std::make_unique<Internals>()) {}

App::~App() {
  if (in_->sweep_timer != 0) g_source_remove(in_->sweep_timer);
  if (in_->loop != nullptr) g_main_loop_unref(in_->loop);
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
    } else if (in_->loop != nullptr) {
      g_main_loop_quit(in_->loop);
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

std::string App::store_blob(RawBytes bytes) { return in_->transfers.store_blob(std::move(bytes)); }

std::shared_ptr<App::Blob> App::find_blob(const std::string& id) { return in_->transfers.find_blob(id); }

void App::release_blob(const std::string& id) { in_->transfers.release_blob(id); }

std::size_t App::transfers_held() const { return in_->transfers.held() + (in_->bulk ? in_->bulk->held() : 0); }

BulkServer* App::bulk_channel() { return in_->bulk.get(); }

Result<App::Upload*> App::upload(const std::string& id, std::uint64_t total) {
  return in_->transfers.upload(id, total);
}

Status App::put_upload(const std::string& id, CallBody bytes) {
  return in_->transfers.put_upload(id, std::move(bytes));
}

Result<CallBody> App::take_upload(const std::string& id) { return in_->transfers.take_upload(id); }

int App::run() {
  set_main_thread();
  in_->loop = g_main_loop_new(nullptr, FALSE);

  // Website data (the recent files) outlives the run, readable by this user only.
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/ovrasound";
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0 || chmod(data_dir.c_str(), 0700) != 0) {
    Internals::say("cannot keep website data in " + data_dir + ": " + last_os_error());
  }
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/ovrasound";
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "ovra", Internals::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ovra");
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (config_.extension_reply_min > 0 && !load_page_extension(context)) {
    Internals::say("the page's extension is not installed; large transfers take the slower way.");
  }

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", config_.developer_tools ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-media-stream", TRUE, "enable-webaudio", TRUE,
               "media-playback-requires-user-gesture", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               nullptr);

  // The waveform is thousands of one-pixel rectangles a frame: drawn on the
  // processor they paint two to three times faster than through the GPU path.
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  // Agents start playback with no user gesture behind it; the page is ours.
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "website-policies", policies, nullptr));
  apply_web_view_policies(view_, config_.developer_tools);
  take_extension_uploads(view_, *this);
  if (config_.on_file_drop) {
    take_file_drops(view_, [this](std::vector<std::string> paths) { config_.on_file_drop(*this, std::move(paths)); });
  }
  GdkRGBA background{};
  const bool have_background = gdk_rgba_parse(&background, config_.background.c_str());
  if (have_background) webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Internals::on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(Internals::on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Internals::on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(Internals::on_responsive), this);

  // Starting the load spawns the web and network processes; they start up
  // while the window is built and shown. Nothing the page asks for is
  // answered before the main loop runs, by then everything below is ready.
  webkit_web_view_load_uri(view_, START_PAGE);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  const Size first = fit_to_area({config_.width, config_.height}, {config_.min_width, config_.min_height},
                                 screen_work_area(gtk_widget_get_display(GTK_WIDGET(window_))));
  gtk_window_set_default_size(window_, first.width, first.height);
  gtk_window_set_role(window_, "main");
  GdkGeometry geometry{};
  geometry.min_width = config_.min_width;
  geometry.min_height = config_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GList* icons = nullptr;
  for (auto png : config_.icons) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
  }
  if (icons != nullptr) {
    gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }
  if (have_background) {
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    g_autofree gchar* rule = g_strdup_printf("window { background-color: %s; }", config_.background.c_str());
    if (gtk_css_provider_load_from_data(css, rule, -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Internals::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Internals::on_destroy), this);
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
  if (config_.bulk_reply_min > 0) Internals::start_bulk(this);
  if (config_.setup) config_.setup(*this);
  g_main_loop_run(in_->loop);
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
