/*
 * Moves work between the GTK main context and GIO's thread pool. run_on_main wraps the callable in
 * a heap-allocated std::function and attaches it to an idle source; the source calls it once, and
 * the source's destroy notify deletes it. run_blocking puts both callables into a Job stored as a
 * GTask's task data. A pool thread runs work, the task's completion callback runs done on the main
 * context, and the task data's destroy function then deletes the Job.
 */
#include "shell/main_thread.h"

#include <gio/gio.h>

#include <atomic>
#include <thread>
#include <utility>

namespace ovra::shell {
namespace {

// A default thread id compares equal to no running thread, so on_main_thread is false everywhere
// until set_main_thread runs.
std::atomic<std::thread::id> main_id{};

struct Job {
  std::function<void()> work;
  std::function<void()> done;
};

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Removing the source after one call is what triggers free_queued.
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void pool_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  static_cast<Job*>(data)->work();
  g_task_return_boolean(task, TRUE);
}

void pool_done(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  if (job->done) job->done();
}

}  // namespace

void set_main_thread() { main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always queued: g_main_context_invoke would run `fn` right here whenever
  // the main context happens to be free (before the loop runs, say).
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(fn)), free_queued);
  g_source_attach(source, nullptr);
}

void run_blocking(std::function<void()> work, std::function<void()> done) {
  g_autoptr(GTask) task = g_task_new(nullptr, nullptr, pool_done, nullptr);
  g_task_set_task_data(task, new Job{std::move(work), std::move(done)},
                       [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, pool_thread);
}

}  // namespace ovra::shell
