/*
 * Shows GTK native file choosers for a blocking-pool thread and passes the chosen paths back
 * through a promise. show_file_dialog allocates a Pending, posts show to the main thread and
 * blocks on the future; show builds and shows the dialog, and on_response, its "response" handler,
 * fulfils the promise, records the last folder on the App and deletes the Pending. The remaining
 * functions build dialog specs, case-blind glob patterns, the default save extension and the save
 * start folder. Only GTK's own dialog windows that appear during the show are fitted to the
 * screen.
 */
#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "base/facts.h"
#include "base/gobject_ref.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/window_size.h"

namespace ovra::shell {
namespace {

using Answer = Result<std::optional<std::vector<std::string>>>;

// Allocated by show_file_dialog and deleted at the end of on_response; until then `dialog` holds a
// reference that keeps the native dialog alive.
struct Pending {
  App* app = nullptr;
  std::promise<Answer> promise;
  GObjectRef<GtkFileChooserNative> dialog;
  std::string extension;
  bool save = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> failure;
  // Any other response, cancel or close, leaves `paths` empty, which the caller reads as
  // cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    g_autoslist(GFile) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      GFile* file = G_FILE(f->data);
      g_autofree char* path = g_file_get_path(file);
      // A chosen file with no local path fails the whole answer with its URI, stopping at the
      // first such file.
      if (path == nullptr) {
        g_autofree char* uri = g_file_get_uri(file);
        failure = std::string("The chosen file is not on this computer: ") + (uri ? uri : "?");
        break;
      }
      paths->push_back(pending->save ? with_default_extension(path, pending->extension) : std::string(path));
    }
    // The last folder is taken from the first path's parent, and only when every path was local.
    if (!failure && !paths->empty())
      pending->app->set_last_dialog_folder(std::filesystem::path(paths->front()).parent_path().string());
  }
  if (failure) {
    pending->promise.set_value(fail(*failure));
  } else {
    pending->promise.set_value(std::move(paths));
  }
  // The future shares the promise's state, so the waiting thread still gets its value; deleting
  // also drops the dialog reference.
  delete pending;
}

// The file dialogs GTK shows in this process, its own when no portal is in use.
std::vector<GtkWindow*> chooser_windows() {
  std::vector<GtkWindow*> found;
  // The list is freed afterwards but the windows in it are not unreferenced.
  g_autoptr(GList) windows = gtk_window_list_toplevels();  // the windows are not ours
  for (GList* w = windows; w != nullptr; w = w->next) {
    // Only visible chooser dialog windows count; a dialog run by a portal belongs to another
    // process and never appears here.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found.push_back(GTK_WINDOW(w->data));
  }
  return found;
}

// GTK sizes its file dialog by its own measure or by the size it was last
// left at, either of which may not fit a small screen: the dialog is fitted
// to the free area of its owner's monitor, as the window is.
void fit_to_screen(GtkWindow* dialog, GtkWindow* owner) {
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(dialog, &width, &height);
  GtkRequisition least{};
  gtk_widget_get_preferred_size(GTK_WIDGET(dialog), &least, nullptr);
  const Area screen = work_area(owner);
  Area around = screen;  // without an owner, centred on the screen
  if (owner != nullptr) {
    gtk_window_get_position(owner, &around.x, &around.y);
    gtk_window_get_size(owner, &around.width, &around.height);
  }
  // place_dialog works from the current and least sizes; the window is resized or moved only when
  // the result differs, so a dialog that already fits is left alone.
  const Area placed = place_dialog({width, height}, {least.width, least.height}, around, screen);
  gtk_window_get_position(dialog, &x, &y);
  if (placed.width != width || placed.height != height) gtk_window_resize(dialog, placed.width, placed.height);
  if (placed.x != x || placed.y != y) gtk_window_move(dialog, placed.x, placed.y);
}

void show(App& app, const DialogSpec& request, Pending* pending) {
  GtkWindow* owner = app.window();
  pending->dialog = GObjectRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      request.title.c_str(), owner, request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      request.save ? "_Save" : "_Open", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog.get());
  // Modal only when there is a window to be modal to.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog.get()), owner != nullptr);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // An empty folder leaves the start folder to GTK.
    const std::string folder = save_start_folder(request.folder, app.last_dialog_folder());
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (request.initial_name && !request.initial_name->empty())
      gtk_file_chooser_set_current_name(chooser, request.initial_name->c_str());
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  g_signal_connect(pending->dialog.get(), "response", G_CALLBACK(on_response), pending);
  // A chooser window in the second list but not this one is the dialog just shown, and only that
  // is fitted; under a portal none appear.
  const auto before = chooser_windows();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog.get()));
  for (GtkWindow* shown : chooser_windows()) {
    if (std::find(before.begin(), before.end(), shown) == before.end()) fit_to_screen(shown, owner);
  }
}

}  // namespace

std::string extension_pattern(const std::string& extension) {
  // "*" stays the catch-all pattern rather than matching a literal extension.
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    const char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Letters become a bracket of both cases, so "m4a" gives "*.[mM]4[aA]"; glob special
    // characters are bracketed so the pattern takes them as that character.
    if (lo != up) {
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string default_extension(const DialogSpec& request) {
  if (request.filters.empty() || request.filters.front().extensions.empty()) return {};
  const auto& e = request.filters.front().extensions.front();
  return e == "*" ? std::string() : e;
}

std::string with_default_extension(const std::string& path, const std::string& extension) {
  if (extension.empty()) return path;
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Only the last component is checked: "/a.b/song" becomes "/a.b/song.wav", ".hidden" becomes
  // ".hidden.wav", and "song.mp3" stays as it is even when the extension is "wav".
  if (dot != std::string::npos && dot != 0) return path;  // it has one (a leading dot names a hidden file)
  return path + "." + extension;
}

std::string first_folder(const std::vector<std::string>& candidates) {
  for (const auto& folder : candidates) {
    std::error_code error;
    // The error_code overload makes an unreadable path count as not a folder instead of throwing.
    if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder;
  }
  return {};
}

std::string save_start_folder(const std::string& own, const std::string& last_used) {
  // The music folder can be unset, giving null; it is passed as empty, which first_folder skips.
  const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  return first_folder({own, last_used, music != nullptr ? music : "", g_get_home_dir()});
}

Result<std::optional<std::vector<std::string>>> show_file_dialog(App& app, const DialogSpec& request) {
  // The dialog and its response run on the main thread, so waiting there for the answer would
  // never return.
  if (on_main_thread()) return fail("A file dialog cannot be waited for on the main thread.");
  auto* pending = new Pending;
  pending->app = &app;
  pending->extension = default_extension(request);
  pending->save = request.save;
  auto answer = pending->promise.get_future();
  // The lambda copies the request and runs later on the main thread; answer.get() blocks until
  // on_response sets the value.
  run_on_main([&app, request, pending] { show(app, request, pending); });
  return answer.get();
}

DialogSpec open_sounds_dialog() {
  DialogSpec request;
  request.title = "Open sounds";
  std::vector<std::string> all = {std::string(facts::PROJECT_EXTENSION)};
  all.insert(all.end(), audio_extensions().begin(), audio_extensions().end());
  // The first filter lists the project extension ahead of the audio ones.
  request.filters = {{"Projects and audio", all}, {"Audio files", audio_extensions()}, {"All files", {"*"}}};
  request.multiple = true;
  return request;
}

DialogSpec open_sound_dialog() {
  DialogSpec request;
  request.title = "Open sound";
  request.filters = {{"Sounds", audio_extensions()}, {"All files", {"*"}}};
  return request;
}

std::optional<DialogSpec> save_sound_dialog(const std::string& format, const std::string& initial_name,
                                            const std::string& folder) {
  DialogSpec request;
  request.save = true;
  request.initial_name = initial_name;
  request.folder = folder;
  // Each save spec has one filter with one extension, so default_extension gives "wav" or the
  // project extension.
  if (format == "wav") {
    request.title = "Export WAV";
    request.filters = {{"WAV sound", {"wav"}}};
  } else if (format == facts::PROJECT_EXTENSION) {
    request.title = "Save As";
    request.filters = {{"Ovra Sound project", {std::string(facts::PROJECT_EXTENSION)}}};
  } else {
    return std::nullopt;
  }
  return request;
}

}  // namespace ovra::shell
