#pragma once
// What the process asks of the system: room for descriptors, termination
// signals answered the way a click on the window's close button is (and kept
// from WebKit's processes), and an environment that cannot switch the web
// inspector on and that sizes the page's heap.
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

// Sets how the web process's JavaScript engine grows its heap between
// collections, for the web processes to inherit; a value already set is kept.
// Call it where clear_inspector_environment is called.
void tune_page_heap();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread
// and process it starts later, and gives them a handler of ours. A
// terminal's Ctrl+C, `timeout` and a session manager send them to the whole
// process group, WebKit's web and network processes included; those are
// spawned from the main thread and inherit the blocked mask (GLib's spawn
// keeps it), so the signals never end them and only this process hears
// them. WebKit still ends them itself when this process ends. Call it first
// in the main thread, before the program starts threads of its own.
void hold_termination_signals();

// Unblocks every signal in the calling thread: for a child of ours that is
// not WebKit's (a browser), after fork and before exec.
void reset_signal_mask();

// The held signals become the window's close request: the page's exit check
// runs (unsaved tabs, recording), and when the window goes the process ends
// the usual way, its single-instance socket removed.
void close_on_termination_signals(App& app);

}  // namespace ovra::shell
