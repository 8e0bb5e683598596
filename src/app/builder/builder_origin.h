#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "shell/app.h"

namespace zb {

// Where the hosted builder lives: CORVANE_BUILDER_URL (trimmed, read at every
// call) or the built-in origin. Not validated; callers parse it.
std::string builder_origin();

// Whether `current` (the webview's address as read) has the origin of `origin`.
// An unreadable address or an origin text that doesn't parse counts as "no".
bool is_on_origin(const Result<Url>& current, std::string_view origin);

// Whether both the address the webview reports and the committed document are
// of `origin`: a script runs in the committed one, and a navigation that has
// been asked for moves the reported one at once.
bool page_is_on_origin(const PageAddresses& page, std::string_view origin);

// Whether window "main" shows a page of `origin`. Takes the text from the
// caller so that two checks in a row compare against the same origin. Waits
// for the main thread to read the address.
bool is_on_builder_origin(std::string_view origin, const WebviewWindow& window);

}  // namespace zb
