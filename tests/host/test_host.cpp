// Serves MCP over loopback HTTP with the real bridge, protocol layer and
// transport, a fake page in place of the window and simple stand-ins for the
// file service. Prints "ready {port}" once it listens and runs until its
// standard input closes, then prints "most-open {n}" (the most page calls
// that were open at once).
//
//   ovra_test_host --port N [--page-delay MS] [--never-ready]
//                  [--ready-timeout MS] [--reply-timeout MS]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "automation/bridge.h"
#include "base/os_error.h"
#include "fake_page.h"
#include "mcp/http.h"

namespace {

using namespace ovra;

// Stand-ins for the file service: the file as it is, written as given.
automation::NativeFileServices stand_in_services() {
  automation::NativeFileServices services;
  services.read_sound_bytes = [](const std::string& path) -> Result<std::vector<std::uint8_t>> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(last_os_error());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  services.write_automation_wav = [](const std::string& path, std::vector<std::uint8_t> bytes,
                                     bool overwrite) -> Result<std::uint64_t> {
    struct stat existing {};
    if (!overwrite && ::stat(path.c_str(), &existing) == 0)
      return fail("failed to persist temporary file: " + os_error_text(EEXIST));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail(last_os_error());
    return static_cast<std::uint64_t>(bytes.size());
  };
  services.check_automation_wav_path = [](const std::string&, bool) -> Status { return {}; };
  services.probe_ffmpeg = []() -> Result<nlohmann::json> {
    return nlohmann::json{
        {"licence", "LGPL"}, {"path", "/opt/ffmpeg/ffmpeg"}, {"replaceable", true}, {"version", "7.1"}};
  };
  return services;
}

long number(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  long port = 0, page_delay = 0;
  bool never_ready = false;
  automation::BridgeOptions options;
  options.services = stand_in_services();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value)
      port = number(argv[++i]);
    else if (arg == "--page-delay" && has_value)
      page_delay = number(argv[++i]);
    else if (arg == "--ready-timeout" && has_value)
      options.ready_timeout = std::chrono::milliseconds(number(argv[++i]));
    else if (arg == "--reply-timeout" && has_value)
      options.reply_timeout = std::chrono::milliseconds(number(argv[++i]));
    else if (arg == "--never-ready")
      never_ready = true;
    else {
      std::fprintf(stderr, "ovra_test_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "ovra_test_host: --port 1..65535 is required\n");
    return 2;
  }
  auto bridge = std::make_shared<automation::Bridge>(static_cast<std::uint16_t>(port), false, options);
  auto page = std::make_shared<test::FakePage>(bridge);
  if (page_delay > 0) page->set_handler(test::FakePage::delayed(page, std::chrono::milliseconds(page_delay)));
  bridge->set_app(page);
  if (!never_ready) page->report_ready();
  if (const Status on = mcp::set_http(bridge, true); !on) {
    std::fprintf(stderr, "ovrasound: %s\n", on.error().c_str());
    return 1;
  }
  std::printf("ready %ld\n", port);
  std::fflush(stdout);
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  (void)mcp::set_http(bridge, false);
  std::printf("most-open %d\n", page->most_open());
  std::fflush(stdout);
  return 0;
}
