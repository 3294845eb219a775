#pragma once
// The GTK main context and the blocking pool. WebKit and GTK calls belong on
// the main thread; file access, FFmpeg and waiting for dialogs never do.
#include <functional>

namespace ovra::shell {

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// Runs `fn` on the main thread: at once when called there, else queued to the
// main context. Callable from any thread.
void run_on_main(std::function<void()> fn);

// Runs `work` on a thread of the blocking pool, then `done` on the main thread.
// Call from the main thread.
void run_blocking(std::function<void()> work, std::function<void()> done);

// Marks the calling thread as the main thread; done by the shell at start.
void set_main_thread();

}  // namespace ovra::shell
