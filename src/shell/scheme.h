#pragma once
// ovra://localhost/: the embedded page files, and the page's command
// transport (POST /__cmd/<name>); large bodies move as shell/transfer says.
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace ovra::shell {

class App;

void handle_scheme_request(App& app, WebKitURISchemeRequest* request);

}  // namespace ovra::shell
