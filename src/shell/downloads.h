#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace zb {

// Main thread only; once per context. A download of `context` writes nothing
// until the user has chosen where it goes in a save dialog, and only one such
// dialog is open at a time. Downloads of pages that may not download (see
// AppHandle::allow_downloads_from) are refused without asking. What WebKit
// writes, and removes again when a download fails, is always a file of our
// own next to the chosen one, renamed over the chosen name once complete.
void ask_before_downloads(const AppHandle& app, WebKitWebContext* context);

// The server's or page's suggested name as a plain file name for the dialog:
// its last path component, without leading dots or blanks and with control
// characters replaced; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

}  // namespace zb
