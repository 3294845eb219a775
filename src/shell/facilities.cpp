/*
 * Builds, on first use, the registry of shell facilities the page may call, each wrapped to run on
 * the main thread, refuse any window but "main", need a live App and answer JSON null once done.
 * facility_allowed accepts only registered names under the prefix.
 */
#include "shell/facilities.h"

#include "shell/shell.h"

namespace ovra::shell {
namespace {

// Calls name their window by label when they name one; only "main" exists.
Status check_label(const CommandCall& call) {
  const auto& args = call.args();
  // Unparsable or non-object arguments pass here; the operation's own decoding reports them.
  if (!args.ok() || !args->is_object()) return {};
  for (const char* key : {"label", "target"}) {
    const auto it = args->find(key);
    // Only a string other than "main" is refused; a non-string label or target passes.
    if (it != args->end() && it->is_string() && *it != "main") return fail(not_allowed_text(call.name()));
  }
  return {};
}

// What the page's shim calls: its event subscriptions and the window's end.
CommandRegistry build() {
  CommandRegistry r;
  auto add = [&r](const char* name, std::function<Status(CommandCall&, App&)> fn) {
    // The registered name is prefix plus operation, e.g. "shell.event.listen".
    r.add(std::string(FACILITY_PREFIX) + name, RunOn::main_thread, [fn](CommandCall& call) -> Result<CommandReply> {
      if (auto ok = check_label(call); !ok) return ok.failure();
      // A call built without an App, as unit tests do, fails here instead of dereferencing null.
      if (call.app() == nullptr) return fail("The window is gone.");
      if (auto done = fn(call, *call.app()); !done) return done.failure();
      return CommandReply::json(nullptr);
    });
  };
  add("event.listen", [](CommandCall& call, App& app) -> Status {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    app.add_listener(*event);
    return {};
  });
  add("event.unlisten", [](CommandCall& call, App& app) -> Status {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    app.remove_listener(*event);
    return {};
  });
  add("window.destroy", [](CommandCall&, App& app) -> Status {
    app.destroy_window();
    return {};
  });
  return r;
}

}  // namespace

bool is_facility_name(std::string_view name) { return name.starts_with(FACILITY_PREFIX); }

bool facility_allowed(std::string_view name) {
  // The prefix check comes first, so a name outside it is refused without a lookup.
  return is_facility_name(name) && facility_commands().find(name) != nullptr;
}

const CommandRegistry& facility_commands() {
  // A function-local static: built on the first call, with its initialization made thread-safe by
  // the language.
  static const CommandRegistry registry = build();
  return registry;
}

}  // namespace ovra::shell
