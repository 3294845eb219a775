// The program's audio test build: the real start-up and commands of
// `ovrasound`, with the audio test page in place of the editor and three
// commands of its own that report on standard output.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "app/app.h"

namespace ovra::embedded {
extern const ovra::shell::PageAssets audio_test_page;
}

namespace {

using namespace ovra;
using namespace ovra::shell;

// The lock keeps lines from commands that run at the same time from mixing, and std::endl flushes
// each line so a process reading standard output sees it at once.
std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_lock);
  std::cout << line << std::endl;
}

// An unset variable gives an empty string, so the setup reply always has both keys with string
// values.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void add_commands(CommandRegistry& r) {
  // The page reads its scenario and folder from the environment through this command, because it
  // cannot see the variables itself.
  r.add("audio_test_setup", RunOn::main_thread, [](CommandCall&) -> Result<CommandReply> {
    return CommandReply::json({{"scenario", env("OVRA_AUDIO_SCENARIO")}, {"folder", env("OVRA_AUDIO_FOLDER")}});
  });
  // The three arguments are decoded in order, and the first that fails is returned as the
  // command's error with nothing printed.
  r.add("audio_test_report", RunOn::main_thread, [](CommandCall& call) -> Result<CommandReply> {
    auto name = arg_string(call, "name");
    if (!name.ok()) return name.failure();
    auto ok = arg_bool(call, "ok");
    if (!ok.ok()) return ok.failure();
    auto detail = arg_string(call, "detail");
    if (!detail.ok()) return detail.failure();
    // With ok true, name "play" and detail "", this prints "PASS play"; with detail "late" it
    // prints "PASS play :: late".
    say(std::string(*ok ? "PASS " : "FAIL ") + *name + (detail->empty() ? "" : " :: " + *detail));
    return CommandReply::json(nullptr);
  });
  r.add("audio_test_done", RunOn::main_thread, [](CommandCall& call) -> Result<CommandReply> {
    say("DONE");
    // DONE is printed before the exit request, so a reader of standard output sees it before the
    // program ends.
    call.app()->request_exit(0);
    return CommandReply::json(nullptr);
  });
}

}  // namespace

int main(int argc, char** argv) {
  AppOptions options;
  options.assets = embedded::audio_test_page;
  // Every address fails, so a command that would open one returns this text instead.
  options.open_url = [](const std::string&) -> Status { return fail("The test build opens no addresses."); };
  // The shared state passed here is not used, because the three commands need only the call and
  // the environment.
  options.extra_commands = [](CommandRegistry& registry, const std::shared_ptr<AppState>&) { add_commands(registry); };
  // main has no return statement, so once run_app comes back the process ends with status 0.
  run_app(argc, argv, std::move(options));
}
