#include "run.h"

#include <cstdlib>

namespace zb {

void run() { std::exit(0); }

}  // namespace zb
