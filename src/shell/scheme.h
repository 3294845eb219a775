#pragma once
// ovra://localhost/: the embedded page files, and the page's command
// transport (POST /__cmd/<name>, with large bodies moved in slices; large raw
// replies are handed to the loopback transfer channel, or sliced without it).
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace ovra::shell {

class App;

void handle_scheme_request(App& app, WebKitURISchemeRequest* request);

}  // namespace ovra::shell
