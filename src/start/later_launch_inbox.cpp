#include "start/later_launch_inbox.h"

#include <glib.h>

namespace zb {

void LaterLaunchInbox::set_bus_context(GMainContext* context) {
  std::lock_guard lock(mutex_);
  bus_context_.reset(g_main_context_ref(context));
}

void LaterLaunchInbox::attach(Receiver receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
  if (waiting_.empty() || !bus_context_) return;
  // Until the bus thread is done with us.
  keep_alive_ = shared_from_this();
  // Queued, never run here, and under the lock: the bus thread takes the lock
  // before GLib frees the source, so the hand-over is one a race detector sees
  // even though GLib's own locks are hidden from it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        static_cast<LaterLaunchInbox*>(self)->run_waiting();
        return G_SOURCE_REMOVE;
      },
      this,
      [](gpointer self) {
        std::shared_ptr<LaterLaunchInbox> last;
        auto* inbox = static_cast<LaterLaunchInbox*>(self);
        std::lock_guard lock(inbox->mutex_);
        last = std::move(inbox->keep_alive_);
      });
  g_source_attach(source, bus_context_.get());
  g_source_unref(source);
}

void LaterLaunchInbox::deliver(std::vector<std::string> argv, std::string cwd) {
  {
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(std::move(argv), std::move(cwd));
  }
  run_waiting();
}

// Only the bus thread runs this, so launches are handled one at a time and in
// the order they came, whichever of deliver and attach got there first.
void LaterLaunchInbox::run_waiting() {
  for (;;) {
    std::pair<std::vector<std::string>, std::string> next;
    Receiver* receiver = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_ || waiting_.empty()) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
      receiver = &*receiver_;
    }
    // Set once and never replaced, so it can be called outside the lock.
    (*receiver)(std::move(next.first), std::move(next.second));
  }
}

}  // namespace zb
