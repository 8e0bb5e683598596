/*
 * Each AppHandle method forwards to the shared AppCore, so every clone of a handle sees the same
 * windows, events, state, deep link and pool.
 */
#include "shell/app.h"

#include "base/threads.h"
#include "shell/app_core.h"

namespace zb {

const AppContext& AppHandle::context() const { return core_->context; }

Status AppHandle::emit_to_all(std::string_view event, std::string payload_json) const {
  return core_->events.emit(event, std::move(payload_json));
}

uint32_t AppHandle::listen(std::string event, EventHandler handler) const {
  return core_->events.listen(std::move(event), std::move(handler));
}

std::optional<WebviewWindow> AppHandle::get_window_by_label(std::string_view label) const {
  // The lock covers only the lookup; the returned window holds its own reference to the
  // WindowCore.
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(std::string(label));
  if (it == core_->windows.end()) return std::nullopt;
  return WebviewWindow(it->second);
}

// Reads the state map without a lock, and the caller's template casts the stored pointer back to
// T.
void* AppHandle::state_by_type(std::type_index type) const {
  auto it = core_->state.find(type);
  // Registered once at start-up; a missing one is a mistake in the start-up code.
  if (it == core_->state.end()) fatal("state requested that was never registered");
  return it->second.get();
}

DeepLink& AppHandle::deep_link() const { return *core_->deep_link; }
WorkerPool& AppHandle::blocking_pool() const { return *core_->pool; }

}  // namespace zb
