#pragma once

// Content of the desktop entry that names us as the handler of a URL scheme:
// the entry we write the first time and the update of an entry we find.

#include <string>
#include <string_view>

#include "base/ini.h"

namespace zb {

inline constexpr std::string_view kDesktopEntryGroup = "Desktop Entry";

// The Exec value that starts `program` with the opened URL as its only
// argument: the path, then " %u". A path that is empty or holds a character
// reserved inside Exec (blank, tab, newline, " ' \ > < ~ | & ; $ * ? # ( ) `
// or %) goes in double quotes, inside which '"', '`', '$' and '\' get a
// backslash and '%' is doubled, so no path can add arguments or field codes.
// Bytes that are not UTF-8 become U+FFFD.
std::string desktop_exec_value(std::string_view program);

// The seven-entry group "Desktop Entry" of a new entry; `mime_type` is taken
// as the whole MimeType value, without a ';' after it.
IniDocument new_desktop_entry(std::string_view name, std::string_view exec, std::string_view mime_type);

// Makes `group` list `mime_type` (prepended to the existing list when it is
// not in it) and start `exec`; both entries move to the end of the group,
// MimeType first. Returns whether either value changed, that is whether the
// file has to be written again.
bool update_desktop_entry(IniGroup& group, std::string_view exec, std::string_view mime_type);

// The same for a whole file read back: desktops merge groups of one name, so a
// second "Desktop Entry" could carry an Exec or MimeType of its own past ours;
// every such group is folded into the first before it is updated. The document
// must have the group. True when the file must be written.
bool update_desktop_entry_document(IniDocument& document, std::string_view exec,
                                   std::string_view mime_type);

}  // namespace zb
