#pragma once

namespace zb {

// The program's whole start-up; never returns.
[[noreturn]] void run();

}  // namespace zb
