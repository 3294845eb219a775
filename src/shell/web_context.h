#pragma once
// The web view's surroundings: where it keeps website data, the context that
// serves our scheme, and the settings the editor page runs with.
#include <webkit2/webkit2.h>

namespace ovra::shell {

// Website data (the recent files) in this user's data folder, readable by
// this user only; the cache in the user's cache folder. A new reference.
WebKitWebsiteDataManager* editor_website_data();

// A context over `data` whose page scheme, a secure one, is answered by
// `on_scheme` with `user_data`. Never freed: the window lives for the run.
WebKitWebContext* editor_web_context(WebKitWebsiteDataManager* data, WebKitURISchemeRequestCallback on_scheme,
                                     gpointer user_data);

// A new reference.
WebKitSettings* editor_web_settings(bool developer_tools);

}  // namespace ovra::shell
