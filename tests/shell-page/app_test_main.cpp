// The program's test build: the real start-up, commands and hand-over of
// `ovrasound`, with the test page in place of the editor, the test page's own
// commands beside the program's, and a URL opener that only reports.
#include <csignal>

#include "app/app.h"
#include "test_commands.h"

namespace ovra::embedded {
extern const ovra::shell::PageAssets app_test_page;
}

using namespace ovra::test_page;

int main(int argc, char** argv) {
  ovra::AppOptions options;
  options.assets = ovra::embedded::app_test_page;
  options.open_url = [](const std::string& url) -> ovra::Status {
    say("OPENED " + url);
    if (url.find("://browser-fails.") != std::string::npos) return ovra::fail("The browser could not be started.");
    return {};
  };
  options.extra_commands = [](CommandRegistry& registry, const std::shared_ptr<ovra::AppState>&) {
    add_commands(registry);
  };
  ovra::run_app(argc, argv, std::move(options));
}
