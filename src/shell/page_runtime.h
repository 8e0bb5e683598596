#pragma once

#include <string>
#include <string_view>

namespace zb {

// The script the shell puts into every top-level document before the page's
// own scripts run: the command bridge's page side (window.__ZUNDER_IPC__) and
// the opener's link-click handling.
std::string page_runtime_script(std::string_view bridge_key);

// The name of the script message handler the page side posts to.
inline constexpr char kBridgeHandlerName[] = "zunder";

}  // namespace zb
