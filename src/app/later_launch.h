#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace zb {

// A later launch handed over its arguments (on the session-bus thread).
void on_second_instance(const AppHandle& app, std::vector<std::string> argv, std::string cwd);

}  // namespace zb
