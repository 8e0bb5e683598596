#pragma once

// The program is three files side by side: the executable, the module that
// only a first instance loads, and the HTTP client that the module loads at
// its first request.
namespace zb {

inline constexpr char kAppModuleFile[] = "zunder-builder-app.so";
inline constexpr char kHttpFileName[] = "zunder-builder-http.so";

}  // namespace zb
