/*
 * Registers the test page's commands on a CommandRegistry. Scenario and report commands print one
 * line per result through say. GTK probes count windows, read titles and sizes, and drive file
 * chooser dialogs, while other commands check argument parsing and threading, and transfer
 * commands move bytes from pattern. Bench commands copy the shape of the sound file commands.
 * Main-thread commands touch GTK directly, while pool commands sleep, build bytes or call
 * show_file_dialog. While a pool command such as test_pick_one waits for a dialog's answer,
 * main-thread commands find that dialog, select paths, check them and answer it.
 */
#pragma once
// The test page's own commands, shared by the shell's test program and the
// program's test build: reports on standard output, window and dialog probes
// answered through GTK, and bench commands.
#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sealed_file.h"
#include "pattern.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/transfer/transfer.h"
#include "shell/url_opener.h"

namespace ovra::test_page {

using namespace ovra;
using namespace ovra::shell;
using json = nlohmann::json;

// Pool threads and the main thread both print, so the lock keeps lines whole; std::endl flushes
// each one so a reading process sees it at once.
inline std::mutex out_lock;
// Only the main-thread commands test_mark and test_marks touch this counter.
inline int marks = 0;

inline void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_lock);
  std::cout << line << std::endl;
}

// An unset variable gives the fallback; a variable that is set but empty gives an empty string.
inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

inline Result<CommandReply> ok_json(json v) { return CommandReply::json(std::move(v)); }

// The path travels as base64 in a header, so any byte in it survives; the decoded length comes
// from size, so embedded zero bytes are kept.
inline Result<std::string> decoded_path(const CommandCall& call) {
  const auto header = call.header("x-ovra-path");
  if (!header) return fail("The sound's path is missing.");
  gsize size = 0;
  guchar* bytes = g_base64_decode(std::string(*header).c_str(), &size);
  std::string path(reinterpret_cast<char*>(bytes), size);
  g_free(bytes);
  return path;
}

// The visible file chooser that comes last in the toplevel list wins, and hidden ones are skipped;
// only the list is freed, not the windows.
inline GtkFileChooser* open_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = all; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER(w->data);
    }
  }
  g_list_free(all);
  return found;
}

inline json handle_of(const std::string& path) {
  const auto slash = path.rfind('/');
  json h = json::object();
  h["nativePath"] = path;
  // "/a/b.wav" gives name "b.wav"; a path without a slash is its own name.
  h["name"] = slash == std::string::npos ? path : path.substr(slash + 1);
  return h;
}

// The texts of the message dialogs on screen.
inline std::vector<std::string> notices() {
  std::vector<std::string> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    // The text property comes back as a copy that must be freed; a null text is reported as an
    // empty string.
    g_object_get(w->data, "text", &text, nullptr);
    out.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  g_list_free(all);
  return out;
}

// The web process is a child of ours; a crash is played by killing it.
inline void kill_web_processes() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    // Entries that are not numbers make atoi return 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces or ')', so the fields after the last ')' are parsed:
    // state, then parent pid. /proc truncates the name to 15 characters, hence the shortened
    // match.
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("WebKitWebProces") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // Only direct children of this process are killed.
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) kill(pid, SIGKILL);
  }
  closedir(proc);
}

inline void add_commands(CommandRegistry& r) {
  const auto main = RunOn::main_thread;
  const auto pool = RunOn::blocking_pool;
  r.add("test_scenario", main, [](CommandCall&) {
    // The page's first call: the start-up figure of the bench.
    say("FIRST " + std::to_string(g_get_real_time()));
    json sizes = json::array();
    std::string list = env("OVRA_SHELL_BENCH_SIZES", "16");
    // "16,256" gives [16,256]; on the last piece find returns npos and substr takes the rest; an
    // empty piece gives atoi 0.
    for (std::size_t pos = 0; pos < list.size();) {
      const auto next = list.find(',', pos);
      sizes.push_back(std::atoi(list.substr(pos, next - pos).c_str()));
      pos = next == std::string::npos ? list.size() : next + 1;
    }
    return ok_json({{"name", env("OVRA_SHELL_SCENARIO")},
                    {"folder", env("OVRA_SHELL_FOLDER")},
                    {"port", env("OVRASOUND_MCP_PORT", "47818")},
                    {"sizes", sizes},
                    {"rounds", std::atoi(env("OVRA_SHELL_BENCH_ROUNDS", "3").c_str())}});
  });
  r.add("test_report", main, [](CommandCall& call) {
    auto name = arg_string(call, "name");
    auto ok = arg_bool(call, "ok");
    auto detail = arg_string(call, "detail");
    // The two strings are checked before the flag, and the first failure is returned.
    for (const auto* text : {&name, &detail}) {
      if (!text->ok()) return Result<CommandReply>(fail(text->error()));
    }
    if (!ok.ok()) return Result<CommandReply>(fail(ok.error()));
    // The line reads "PASS name :: detail", and the " :: detail" part is dropped when detail is
    // empty.
    say(std::string(*ok ? "PASS " : "FAIL ") + *name + (detail->empty() ? "" : " :: " + *detail));
    return ok_json(nullptr);
  });
  r.add("test_ready", main, [](CommandCall& call) {
    say("READY " + std::to_string(g_get_real_time()));
    // If OVRA_SHELL_AFTER_READY is unset the app exits; an unknown value does nothing.
    const std::string after = env("OVRA_SHELL_AFTER_READY", "exit");
    if (after == "exit") {
      call.app()->request_exit(0);
    } else if (after == "close") {
      // As the title bar's close button does.
      gtk_window_close(call.app()->window());
    } else if (after == "crash-then-close") {
      // The page comes back after the crash; the second time it is ready the
      // notice is still up, and the window is closed as the title bar does.
      static int readies = 0;
      // The static counter survives the page reload, so the first ready crashes the page and every
      // later ready reports notices and closes.
      if (++readies == 1) {
        kill_web_processes();
      } else {
        for (const auto& text : notices()) say("NOTICE " + text);
        gtk_window_close(call.app()->window());
      }
    }
    return ok_json(nullptr);
  });
  r.add("test_echo", main, [](CommandCall& call) {
    // The parsed arguments are echoed back, or their parse failure is returned.
    if (!call.args().ok()) return Result<CommandReply>(call.args().failure());
    return ok_json(*call.args());
  });
  r.add("test_echo_raw", pool, [](CommandCall& call) -> Result<CommandReply> {
    if (!call.is_raw()) return fail("The body is missing.");
    // The reply is the tag, a newline and then the body; a missing tag leaves the first line
    // empty.
    return CommandReply::bytes(std::string(call.header("x-ovra-tag").value_or("")) + "\n" + call.body());
  });
  r.add("test_fail", main, [](CommandCall& call) -> Result<CommandReply> {
    auto text = arg_string(call, "text");
    // The failure message is the given text, or the argument error when text is missing.
    return fail(text.ok() ? *text : text.error());
  });
  r.add("test_args", main, [](CommandCall& call) -> Result<CommandReply> {
    auto text = arg_string(call, "text");
    if (!text.ok()) return text.failure();
    auto flag = arg_bool(call, "flag");
    if (!flag.ok()) return flag.failure();
    auto id = arg_u64(call, "id");
    if (!id.ok()) return id.failure();
    return ok_json({{"text", *text}, {"flag", *flag}, {"id", *id}});
  });
  r.add("test_slow", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto ms = arg_u64(call, "ms");
    if (!ms.ok()) return ms.failure();
    // When it ran, on one clock for all calls, so the page can tell overlap
    // from a machine that was merely slow.
    const auto now = [] {
      // Steady-clock milliseconds are shared by every pool thread, so start and end of separate
      // calls can be compared.
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double start = now();
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return ok_json({{"main", on_main_thread()}, {"start", start}, {"end", now()}});
  });
  r.add("test_where", main, [](CommandCall&) { return ok_json({{"main", on_main_thread()}}); });
  r.add("test_emit", main, [](CommandCall& call) -> Result<CommandReply> {
    auto event = arg_string(call, "event");
    auto payload = arg_value(call, "payload");
    if (!event.ok() || !payload.ok()) return fail("bad emit");
    // From another thread, as transports do.
    App* app = call.app();
    // The thread is joined before the reply, so emit has already returned when the command
    // answers.
    std::thread([app, e = *event, p = *payload] { app->emit(e, p); }).join();
    return ok_json(nullptr);
  });
  r.add("test_listeners", main, [](CommandCall& call) -> Result<CommandReply> {
    auto event = arg_string(call, "event");
    if (!event.ok()) return event.failure();
    return ok_json(call.app()->has_listener(*event));
  });
  r.add("test_bytes", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto size = arg_u64(call, "size");
    auto seed = arg_u64(call, "seed");
    if (!size.ok() || !seed.ok()) return fail("bad size");
    // The seed is cut to 32 bits, as pattern takes it.
    return CommandReply::bytes(pattern(*size, static_cast<std::uint32_t>(*seed)));
  });
  r.add("test_blobs", main, [](CommandCall& call) { return ok_json(call.app()->transfers().held()); });
  r.add("test_sum", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto path = decoded_path(call);
    if (!path.ok()) return path.failure();
    std::uint32_t sum = 0;
    // A running hash modulo 2^32: body "ab" gives 97, then 97*31+98 = 3105.
    for (unsigned char c : call.body()) sum = sum * 31u + c;
    return ok_json({{"path", *path}, {"size", call.body().size()}, {"sum", sum}});
  });
  r.add("test_mark", main, [](CommandCall&) {
    ++marks;
    return ok_json(nullptr);
  });
  r.add("test_marks", main, [](CommandCall&) { return ok_json(marks); });
  r.add("test_hide", main, [](CommandCall& call) {
    gtk_widget_hide(GTK_WIDGET(call.app()->window()));
    return ok_json(nullptr);
  });
  r.add("test_window_visible", main, [](CommandCall& call) {
    return ok_json(call.app()->window() != nullptr && gtk_widget_get_visible(GTK_WIDGET(call.app()->window())));
  });
  r.add("test_window_title", main, [](CommandCall& call) {
    const char* title = gtk_window_get_title(call.app()->window());
    return ok_json(title ? title : "");
  });
  r.add("test_window_size", main, [](CommandCall& call) {
    int width = 0, height = 0;
    gtk_window_get_size(call.app()->window(), &width, &height);
    return ok_json({{"height", height}, {"width", width}});
  });
  r.add("test_windows", main, [](CommandCall&) {
    GList* all = gtk_window_list_toplevels();
    int n = 0;
    // Dialogs count here too, since every visible toplevel is counted.
    for (GList* w = all; w != nullptr; w = w->next) n += gtk_widget_get_visible(GTK_WIDGET(w->data)) ? 1 : 0;
    g_list_free(all);
    return ok_json(n);
  });
  r.add("test_open_url", main, [](CommandCall& call) -> Result<CommandReply> {
    auto url = arg_string(call, "url");
    if (!url.ok()) return url.failure();
    auto opened = open_in_shell(*url);
    if (!opened.ok()) return opened.failure();
    return ok_json(nullptr);
  });
  // Dialogs: the real dialog facility, answered by the test through GTK.
  auto pick = [](DialogSpec dialog, bool many) {
    // The handler keeps its own copy of the dialog spec; a cancelled dialog answers null, or an
    // empty array when many files may be picked.
    return [dialog, many](CommandCall& call) -> Result<CommandReply> {
      auto answer = show_file_dialog(*call.app(), dialog);
      if (!answer.ok()) return answer.failure();
      if (!*answer) return ok_json(many ? json::array() : json(nullptr));
      json list = json::array();
      for (const auto& p : **answer) list.push_back(handle_of(p));
      // A single pick returns the first handle instead of a list.
      return ok_json(many ? list : list.at(0));
    };
  };
  r.add("test_pick_one", pool, pick(open_sound_dialog(), false));
  r.add("test_pick_many", pool, pick(open_sounds_dialog(), true));
  r.add("test_save", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto name = arg_string(call, "suggestedName");
    auto format = arg_string(call, "format");
    if (!name.ok()) return name.failure();
    if (!format.ok()) return format.failure();
    auto dialog = save_sound_dialog(*format, *name);
    // save_sound_dialog gives nothing for a format it does not offer.
    if (!dialog) return fail("Choose Ovra Sound project or WAV.");
    auto answer = show_file_dialog(*call.app(), *dialog);
    if (!answer.ok()) return answer.failure();
    if (!*answer) return ok_json(nullptr);
    // A save answer is the bare path, not a handle.
    return ok_json((*answer)->at(0));
  });
  r.add("test_write", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto path = decoded_path(call);
    if (!path.ok()) return path.failure();
    // The raw body is written to the decoded path, replacing any earlier content.
    std::ofstream out(*path, std::ios::binary);
    out << call.body();
    if (!out) return fail("cannot write " + *path);
    return ok_json(nullptr);
  });
  r.add("test_dialog_probe", main, [](CommandCall&) -> Result<CommandReply> {
    GtkFileChooser* chooser = open_dialog();
    if (chooser == nullptr) return ok_json(nullptr);
    json filters = json::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = list; f != nullptr; f = f->next) {
      GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
      GVariant* v = gtk_file_filter_to_gvariant(filter);
      std::string patterns;
      GVariantIter* iter = nullptr;
      const char* fname = nullptr;
      // Each filter is read as its name and a list of (kind, pattern); kinds are ignored and the
      // patterns are joined with spaces.
      g_variant_get(v, "(&sa(us))", &fname, &iter);
      guint32 kind = 0;
      const char* pat = nullptr;
      while (g_variant_iter_next(iter, "(u&s)", &kind, &pat)) {
        if (!patterns.empty()) patterns += ' ';
        patterns += pat;
      }
      g_variant_iter_free(iter);
      g_variant_unref(v);
      filters.push_back({gtk_file_filter_get_name(filter), patterns});
    }
    g_slist_free(list);
    const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
    // Only a save dialog has a current name; it is a copy freed below.
    char* name = save ? gtk_file_chooser_get_current_name(chooser) : nullptr;
    json probe = {{"title", gtk_window_get_title(GTK_WINDOW(chooser))},
                  {"filters", filters},
                  {"modal", gtk_window_get_modal(GTK_WINDOW(chooser)) != 0},
                  {"name", name ? name : ""}};
    g_free(name);
    return ok_json(probe);
  });
  r.add("test_dialog_select", main, [](CommandCall& call) -> Result<CommandReply> {
    GtkFileChooser* chooser = open_dialog();
    if (chooser == nullptr) return fail("no dialog");
    // A string name marks a save dialog, and its first path is then the folder to show; otherwise
    // each path is selected.
    const auto& args = *call.args();
    if (args.at("name").is_string()) {
      gtk_file_chooser_set_current_folder(chooser, args.at("paths").at(0).get<std::string>().c_str());
      gtk_file_chooser_set_current_name(chooser, args.at("name").get<std::string>().c_str());
    } else {
      for (const auto& p : args.at("paths")) gtk_file_chooser_select_filename(chooser, p.get<std::string>().c_str());
    }
    return ok_json(nullptr);
  });
  r.add("test_dialog_ready", main, [](CommandCall& call) -> Result<CommandReply> {
    GtkFileChooser* chooser = open_dialog();
    if (chooser == nullptr) return fail("no dialog");
    const auto& args = *call.args();
    if (args.at("name").is_string()) {
      char* folder = gtk_file_chooser_get_current_folder(chooser);
      // A save dialog is ready once its folder equals the first path.
      const bool ready = folder != nullptr && args.at("paths").at(0).get<std::string>() == folder;
      g_free(folder);
      return ok_json(ready);
    }
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    const auto n = g_slist_length(chosen);
    g_slist_free_full(chosen, g_free);
    // Selecting before the folder has loaded can drop names: ask again. For
    // several files the fixture folder shows exactly those under the filter.
    if (n != args.at("paths").size()) {
      if (args.at("paths").size() > 1) {
        gtk_file_chooser_select_all(chooser);
      } else {
        gtk_file_chooser_select_filename(chooser, args.at("paths").at(0).get<std::string>().c_str());
      }
    }
    // The reply gives the count before the retry, so the test asks again until it matches.
    return ok_json(n == args.at("paths").size());
  });
  r.add("test_dialog_respond", main, [](CommandCall& call) -> Result<CommandReply> {
    GtkFileChooser* chooser = open_dialog();
    if (chooser == nullptr) return fail("no dialog");
    const bool accept = call.args()->at("accept").get<bool>();
    // The response answers the pool command that is waiting in show_file_dialog.
    gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return ok_json(nullptr);
  });
  // Bench: the shape of read_sound_file and write_sound_file without the disk
  // (a file read lands in a buffer like this one).
  r.add("bench_read", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto size = arg_u64(call, "size");
    if (!size.ok()) return size.failure();
    ByteString bytes = zeroed_bytes(*size);
    // Every byte is filled with 0x5a, so the bench reply has a known content.
    std::memset(bytes.data(), 0x5a, bytes.size());
    return CommandReply::bytes(std::move(bytes));
  });
  // The shape of read_sound_file: a file already in the page cache (here a
  // memory file made once per size) copied into a sealed memory file.
  r.add("bench_read_file", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto size = arg_u64(call, "size");
    if (!size.ok()) return size.failure();
    // One memory file per size, made once and kept; the lock is held through the copy so
    // concurrent calls never share the file offset mid-read.
    static std::mutex lock;
    static std::map<std::uint64_t, UniqueFd> sources;
    std::lock_guard<std::mutex> hold(lock);
    UniqueFd& source = sources[*size];
    if (!source) {
      source.reset(memfd_create("bench-source", MFD_CLOEXEC));
      const std::string piece(1 << 20, '\x5a');
      // The file is filled in 1 MiB pieces: 2.5 MiB takes 1 MiB, 1 MiB and then 0.5 MiB.
      for (std::uint64_t at = 0; at < *size; at += piece.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *size - at));
        if (write(source.get(), piece.data(), n) != static_cast<ssize_t>(n)) return fail("cannot make the source");
      }
    }
    // Rewinding puts the copy at offset 0, wherever the fill or an earlier call left it.
    lseek(source.get(), 0, SEEK_SET);
    auto file = SealedFile::copy_of(source.get());
    if (!file.ok()) return file.failure();
    return CommandReply::bytes(std::move(file.value()));
  });
  // The shape of resample_sound: a raw body in, raw bytes of the same size out.
  r.add("bench_echo", pool, [](CommandCall& call) -> Result<CommandReply> {
    if (!call.is_raw()) return fail("The body is missing.");
    // The body is moved into the reply, so the same bytes go back out.
    return CommandReply::bytes(std::move(call.body()));
  });
  r.add("bench_write", pool, [](CommandCall& call) -> Result<CommandReply> {
    auto path = decoded_path(call);
    if (!path.ok()) return path.failure();
    // As write_sound_file does: the body as it came, not copied.
    return ok_json({{"name", *path}, {"size", call.bytes().size()}});
  });
}

}  // namespace ovra::test_page
