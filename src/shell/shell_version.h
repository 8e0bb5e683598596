#pragma once

namespace zb {

// The webview shell's own version, which the app facility's toolkit_version
// command answers. It moves with the shell, not with the program built on it.
inline constexpr char kShellVersion[] = "0.9.0";

}  // namespace zb
