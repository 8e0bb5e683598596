#pragma once

#include <optional>

#include "shell/app.h"

namespace zb {

// The program's window: the first one the configuration defines (label "main"
// in context/zunder.conf.json). None while it isn't open.
std::optional<WebviewWindow> main_window(const AppHandle& app);

}  // namespace zb
