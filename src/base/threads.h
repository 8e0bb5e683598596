#pragma once

#include <functional>
#include <string>

namespace zb {

// Starts one detached, unnamed thread with the default stack size. A thread
// that cannot be started is fatal: "failed to spawn thread".
void spawn_detached(std::function<void()> body);

// Writes `message` and a line break to standard error and aborts, with no
// clean-up.
[[noreturn]] void fatal(const char* message);
[[noreturn]] void fatal(const std::string& message);

}  // namespace zb
