#pragma once

#include "base/result.h"
#include "shell/app.h"

namespace zb {

// Deletes the stored bearer token, tells the identity service in the
// background when there was one, and announces "signed-out". Only a failure to
// reach or delete the entry is reported; then nothing else happens.
Status sign_out(const AppHandle& app);

// The window menu's sign-out: same operation, outcome dropped.
void sign_out_from_menu(AppHandle app);

}  // namespace zb
