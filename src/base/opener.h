#pragma once

#include <string_view>

#include "base/result.h"

namespace zb {

// Hands an address to the desktop's default handler (normally the browser):
// starts the first of xdg-open, "gio open", gnome-open and kde-open that can be
// started, passing the address as one argument, and does not wait for it.
// When none can be started, the error text names the last failure.
Status open_url_in_browser(std::string_view address);

}  // namespace zb
