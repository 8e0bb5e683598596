#pragma once

#include "base/result.h"
#include "shell/app.h"

namespace zb {

// Wires everything that reacts later: deep-link listeners, the URL-scheme
// registration with the desktop, sign-in and sign-out listeners, the start-up
// opening of the builder and the window menu. Runs once, on the main thread.
Status setup_app(const AppHandle& app);

}  // namespace zb
