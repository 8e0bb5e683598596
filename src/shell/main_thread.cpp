#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zb {
namespace {

std::atomic<bool> g_accepting{false};
std::thread::id g_main_thread_id;
std::atomic<bool> g_main_marked{false};

struct Posted {
  explicit Posted(MainTask task) : work(std::move(task)) {
    published.store(true, std::memory_order_release);
  }
  MainTask work;
  // GLib hands the source over under locks that ThreadSanitizer cannot see
  // (it is not instrumented), so the hand-over is stated once more here.
  std::atomic<bool> published{false};
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  (void)posted->published.load(std::memory_order_acquire);
  posted->work();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void mark_main_thread() {
  g_main_thread_id = std::this_thread::get_id();
  g_main_marked.store(true, std::memory_order_release);
}

bool is_main_thread() {
  return g_main_marked.load(std::memory_order_acquire) &&
         std::this_thread::get_id() == g_main_thread_id;
}

void set_main_loop_accepting(bool accepting) { g_accepting.store(accepting); }
bool main_loop_accepting() { return g_accepting.load(); }

Status post_to_main(MainTask work) {
  if (!main_loop_accepting()) return make_error("the event loop no longer takes requests");
  // An idle source of default priority on the default context: FIFO among
  // themselves, and never run re-entrantly inside the caller.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{std::move(work)}, free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return {};
}

void fatal_not_main_thread(const char* where) {
  std::fprintf(stderr, "%s must run on the main thread\n", where);
  std::abort();
}

}  // namespace zb
