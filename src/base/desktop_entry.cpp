/*
 * Builds and updates the desktop-entry group that names the program's Exec command and its MIME
 * types. Updating folds repeated groups of that name into the first, makes its MimeType list the
 * type and sets Exec, and reports whether anything changed.
 */
#include "base/desktop_entry.h"

#include <algorithm>
#include <optional>

#include "base/json_text.h"

namespace zb {
namespace {

// Removes every entry with this key and returns the value of the first.
std::optional<std::string> take_entries(IniGroup& group, std::string_view key) {
  std::optional<std::string> first;
  std::erase_if(group.entries, [&](IniEntry& entry) {
    if (entry.key != key) return false;
    if (!first) first = std::move(entry.value);
    return true;
  });
  return first;
}

// Matches whole ';'-separated items only: "text/a;text/b;" lists "text/b" but not "text/"; the
// empty item after the last ';' matches only an empty type.
bool lists_mime_type(std::string_view list, std::string_view mime_type) {
  while (true) {
    const size_t semicolon = list.find(';');
    if (list.substr(0, semicolon) == mime_type) return true;
    if (semicolon == std::string_view::npos) return false;
    list.remove_prefix(semicolon + 1);
  }
}

// A path holding none of the characters the Desktop Entry rules reserve
// inside Exec is one word as it stands; an empty one needs its quotes.
bool needs_exec_quoting(std::string_view path) {
  return path.empty() || path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") != std::string_view::npos;
}

}  // namespace

std::string desktop_exec_value(std::string_view program) {
  const std::string path = to_valid_utf8(program);
  // xdg-open's generic path takes the first word as it stands, quotes and all.
  if (!needs_exec_quoting(path)) return path + " %u";
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "\" %u";
  return out;
}

IniDocument new_desktop_entry(std::string_view name, std::string_view exec, std::string_view mime_type) {
  IniGroup group{std::string(kDesktopEntryGroup),
                 {
                     {"Type", "Application"},
                     {"Name", std::string(name)},
                     {"Exec", std::string(exec)},
                     {"Terminal", "false"},
                     {"MimeType", std::string(mime_type)},
                     {"NoDisplay", "true"},
                 }};
  return IniDocument{{std::move(group)}};
}

bool update_desktop_entry(IniGroup& group, std::string_view exec, std::string_view mime_type) {
  const std::string old_mime = take_entries(group, "MimeType").value_or("");
  const bool mime_listed = lists_mime_type(old_mime, mime_type);
  // A missing type goes first: old "a/b;" with type "c/d" gives "c/d;a/b;", and no old value gives
  // "c/d;".
  group.entries.push_back(
      {"MimeType", mime_listed ? old_mime : std::string(mime_type) + ";" + old_mime});

  // Every old Exec is dropped and the new one appended, so both keys end up last, MimeType before
  // Exec; that move alone counts as no change.
  const std::optional<std::string> old_exec = take_entries(group, "Exec");
  const bool exec_same = old_exec && *old_exec == exec;
  group.entries.push_back({"Exec", std::string(exec)});

  return !mime_listed || !exec_same;
}

bool update_desktop_entry_document(IniDocument& document, std::string_view exec,
                                   std::string_view mime_type) {
  auto& groups = document.groups;
  size_t first = groups.size();
  bool folded = false;
  // i advances only past groups that stay; erasing a later duplicate leaves i on the group that
  // followed it.
  for (size_t i = 0; i < groups.size();) {
    if (groups[i].name != kDesktopEntryGroup) {
      ++i;
    } else if (first == groups.size()) {
      first = i++;
    } else {
      auto& entries = groups[first].entries;
      entries.insert(entries.end(), groups[i].entries.begin(), groups[i].entries.end());
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
      folded = true;
    }
  }
  // A document without such a group is left untouched and reports no change.
  if (first == groups.size()) return false;
  return update_desktop_entry(groups[first], exec, mime_type) || folded;
}

}  // namespace zb
