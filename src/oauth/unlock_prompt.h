#pragma once

// The Secret Service's unlock prompt: the service shows it on the desktop,
// the user answers it, and the service reports the answer with a signal.

#include <gio/gio.h>

namespace zb {

enum class PromptEnd {
  Completed,    // the user went through with it
  Dismissed,    // the user closed or cancelled it
  ServiceLeft,  // the service left the bus before anybody answered
  NotShown,     // the service refused to show it; the error says why
};

// Asks the service `owner` (its unique bus name) to show the prompt at
// `prompt_path` and waits, however long the user takes, for the answer. Only
// that service may answer. Waits on a main context of its own, so it runs
// nobody else's sources, on any thread.
PromptEnd run_unlock_prompt(GDBusConnection* bus, const char* owner, const char* prompt_path, GError** error);

}  // namespace zb
