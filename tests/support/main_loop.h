#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zb::test {

// Runs the default main context on this thread until `done` holds or `limit`
// has passed; whether it holds. A 10 ms tick keeps a wait from sleeping past
// what other threads changed.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(10, +[](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

}  // namespace zb::test
