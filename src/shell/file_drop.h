#pragma once
// Files dropped on the web view by another program. WebKitGTK hands the page
// none of them (the drop's DOM event lists no files, only the text of its
// URI list), so the shell takes the drop's list itself and passes its local
// files on; the page still sees the drag's DOM events.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace ovra::shell {

// Called on the main thread once per drop that held at least one local file.
using DroppedFiles = std::function<void(std::vector<std::string> paths)>;

void take_file_drops(WebKitWebView* view, DroppedFiles on_drop);

// The local files of a URI list, in order: each path canonical when it
// resolves, else as the URI names it. Other URIs are left out.
std::vector<std::string> local_files(const char* const* uris);

}  // namespace ovra::shell
