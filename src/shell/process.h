#pragma once
// What the process asks of the system: room for descriptors, termination
// signals answered the way a click on the window's close button is, and an
// environment that cannot switch the web inspector on.
namespace ovra::shell {

class App;

// Raises the soft limit of open descriptors to the hard limit, so that many
// connections at once do not starve the listeners. Failure changes nothing.
void raise_descriptor_limit();

// Removes every WEBKIT_INSPECTOR_* variable (WEBKIT_INSPECTOR_SERVER,
// WEBKIT_INSPECTOR_HTTP_SERVER): set, WebKit serves the page to any local
// user over an unauthenticated port, script included. Call it before any
// other thread exists; the web processes inherit what is left.
void clear_inspector_environment();

// SIGTERM, SIGINT and SIGHUP become the window's close request: the page's
// exit check runs (unsaved tabs, recording), and when the window goes the
// process ends the usual way, its single-instance socket removed.
void close_on_termination_signals(App& app);

}  // namespace ovra::shell
