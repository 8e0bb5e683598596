#pragma once

#include "shell/app.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace zb {

// The web context of the program's webviews, with the private page scheme
// that serves the embedded assets registered on it (once).
WebKitWebContext* asset_web_context(const AppHandle& app);

}  // namespace zb
