#include "shell/facilities.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>

#include "base/facts.h"
#include "shell/shell.h"

namespace ovra::shell {
namespace {

// Whole facilities whose every operation is read-mostly and open.
constexpr std::array<std::string_view, 5> OPEN_FACILITIES = {"image", "menu", "path", "resources", "tray"};

// Single operations that are open; of these only some are served.
constexpr std::array<std::string_view, 27> OPEN_OPERATIONS = {
    "app.name",
    "app.version",
    "app.identifier",
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    "webview.size",
    "webview.position",
    "window.destroy",
    "window.title",
    "window.inner_size",
    "window.outer_size",
    "window.inner_position",
    "window.outer_position",
    "window.scale_factor",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_focused",
    "window.is_visible",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_closable",
    "window.theme",
    "window.toggle_maximize",
    "window.list",
};

using json = nlohmann::json;

// Calls name their window by label when they name one; only "main" exists and is open.
Status check_label(const CommandCall& call) {
  const auto& args = call.args();
  if (!args.ok() || !args->is_object()) return {};
  for (const char* key : {"label", "target"}) {
    const auto it = args->find(key);
    if (it != args->end() && it->is_string() && *it != "main") return fail(not_allowed_text(call.name()));
  }
  return {};
}

CommandRegistry build() {
  CommandRegistry r;
  auto add = [&r](const char* name, std::function<Result<json>(CommandCall&, App&)> fn) {
    r.add(std::string(FACILITY_PREFIX) + name, RunOn::main_thread, [fn](CommandCall& call) -> Result<CommandReply> {
      if (auto ok = check_label(call); !ok) return ok.failure();
      if (call.app() == nullptr) return fail("The window is gone.");
      auto v = fn(call, *call.app());
      if (!v.ok()) return v.failure();
      return CommandReply::json(std::move(v.value()));
    });
  };
  auto window_flag = [&add](const char* name, auto test) {
    add(name, [test](CommandCall&, App& app) -> Result<json> {
      if (app.window() == nullptr) return fail("The window is gone.");
      return json(static_cast<bool>(test(app)));
    });
  };
  add("app.name", [](CommandCall&, App&) -> Result<json> { return json(std::string(facts::PRODUCT_NAME)); });
  add("app.version", [](CommandCall&, App&) -> Result<json> { return json(std::string(facts::VERSION)); });
  add("app.identifier", [](CommandCall&, App&) -> Result<json> { return json(APP_ID); });
  add("event.listen", [](CommandCall& call, App& app) -> Result<json> {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    app.add_listener(*event);
    return json(nullptr);
  });
  add("event.unlisten", [](CommandCall& call, App& app) -> Result<json> {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    app.remove_listener(*event);
    return json(nullptr);
  });
  auto emit = [](CommandCall& call, App& app) -> Result<json> {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    const auto& args = *call.args();
    const auto it = args.find("payload");
    app.emit(*event, it == args.end() ? json(nullptr) : *it);
    return json(nullptr);
  };
  add("event.emit", emit);
  add("event.emit_to", emit);
  add("window.destroy", [](CommandCall&, App& app) -> Result<json> {
    app.destroy_window();
    return json(nullptr);
  });
  add("window.list", [](CommandCall&, App&) -> Result<json> { return json::array({"main"}); });
  add("window.title", [](CommandCall&, App& app) -> Result<json> {
    if (app.window() == nullptr) return fail("The window is gone.");
    const char* t = gtk_window_get_title(app.window());
    return json(t ? t : "");
  });
  add("window.inner_size", [](CommandCall&, App& app) -> Result<json> {
    if (app.view() == nullptr) return fail("The window is gone.");
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(app.view()), &a);
    return json{{"height", a.height}, {"width", a.width}};
  });
  add("webview.size", [](CommandCall&, App& app) -> Result<json> {
    if (app.view() == nullptr) return fail("The window is gone.");
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(app.view()), &a);
    return json{{"height", a.height}, {"width", a.width}};
  });
  add("window.outer_size", [](CommandCall&, App& app) -> Result<json> {
    if (app.window() == nullptr) return fail("The window is gone.");
    int w = 0, h = 0;
    gtk_window_get_size(app.window(), &w, &h);
    return json{{"height", h}, {"width", w}};
  });
  add("window.scale_factor", [](CommandCall&, App& app) -> Result<json> {
    if (app.window() == nullptr) return fail("The window is gone.");
    return json(gtk_widget_get_scale_factor(GTK_WIDGET(app.window())));
  });
  window_flag("window.is_maximized", [](App& a) { return gtk_window_is_maximized(a.window()); });
  window_flag("window.is_focused", [](App& a) { return gtk_window_is_active(a.window()); });
  window_flag("window.is_visible", [](App& a) { return gtk_widget_get_visible(GTK_WIDGET(a.window())); });
  window_flag("window.is_decorated", [](App& a) { return gtk_window_get_decorated(a.window()); });
  window_flag("window.is_resizable", [](App& a) { return gtk_window_get_resizable(a.window()); });
  window_flag("window.is_closable", [](App& a) { return gtk_window_get_deletable(a.window()); });
  auto state_flag = [&window_flag](const char* name, GdkWindowState bit) {
    window_flag(name, [bit](App& a) {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(a.window()));
      return w != nullptr && (gdk_window_get_state(w) & bit) != 0;
    });
  };
  state_flag("window.is_minimized", GDK_WINDOW_STATE_ICONIFIED);
  state_flag("window.is_fullscreen", GDK_WINDOW_STATE_FULLSCREEN);
  add("window.toggle_maximize", [](CommandCall&, App& app) -> Result<json> {
    if (app.window() == nullptr) return fail("The window is gone.");
    if (gtk_window_is_maximized(app.window())) {
      gtk_window_unmaximize(app.window());
    } else {
      gtk_window_maximize(app.window());
    }
    return json(nullptr);
  });
  return r;
}

}  // namespace

bool is_facility_name(std::string_view name) { return name.starts_with(FACILITY_PREFIX); }

bool facility_allowed(std::string_view name) {
  if (!is_facility_name(name)) return false;
  const std::string_view rest = name.substr(FACILITY_PREFIX.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (auto f : OPEN_FACILITIES) {
    if (rest.substr(0, dot) == f) return true;
  }
  for (auto op : OPEN_OPERATIONS) {
    if (rest == op) return true;
  }
  return false;
}

const CommandRegistry& facility_commands() {
  static const CommandRegistry registry = build();
  return registry;
}

}  // namespace ovra::shell
