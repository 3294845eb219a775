#pragma once
// What the process asks of the system: room for descriptors, and termination
// signals answered the way a click on the window's close button is.
namespace ovra::shell {

class App;

// Raises the soft limit of open descriptors to the hard limit, so that many
// connections at once do not starve the listeners. Failure changes nothing.
void raise_descriptor_limit();

// SIGTERM, SIGINT and SIGHUP become the window's close request: the page's
// exit check runs (unsaved tabs, recording), and when the window goes the
// process ends the usual way, its single-instance socket removed.
void close_on_termination_signals(App& app);

}  // namespace ovra::shell
