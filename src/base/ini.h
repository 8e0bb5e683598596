#pragma once

// The INI dialect of our desktop entry: ordered groups of ordered key=value
// entries, read the way the entry is read back at every start and written the
// way it is rewritten.
//
// Reading (the text must be UTF-8; lines end with LF, a CR before it is dropped):
// - a UTF-8 byte-order mark at the very start is skipped;
// - blank lines and lines whose first non-blank character is '#' or ';' are skipped;
// - "[name]" (blanks around it allowed) starts a group; the name is what lies
//   between the first '[' and the last ']', with escapes resolved; a group
//   named like an earlier one is kept as a group of its own;
// - any other line is an entry of the current group: the key is the text before
//   the first '=', the value the text after it; blanks around '=' are ignored;
//   an entry needs a key and a group before it, otherwise the text is malformed;
// - escapes are resolved in names, keys and values: \\ \0 \a \b \t \n \v \f \r,
//   \s (a space), \xHHHH (exactly four hex digits, not a surrogate); a backslash
//   before any other character stands for that character (\" and \' are
//   quotes that delimit nothing), and a backslash at the end stands for itself;
// - in values, a part enclosed in double or single quotes is taken without
//   its quotes; a quote with no partner is kept as it is.
// A key that the writer could not give back as the same key (one that begins
// with a blank, '#', ';' or '[', ends with a blank or holds '=', all reachable
// only through escapes) makes the text malformed.
//
// Writing: "[name]" lines and "key=value" lines, each ended by LF; an empty
// line before each group that has entries except the first such group; in
// names, keys and values '\' is written "\\" and U+0000-U+001F and U+007F as
// \0 \a \b \t \n \v \f \r or \x and four hex digits; everything else, quotes
// included, as it is.
//
// Reading what was written gives the same group names and keys in the same
// order, and the same values except for values that hold a quote character
// (the writer leaves quotes as they are and the reader takes them away) or
// begin with a space (the reader ignores blanks after '=').

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zb {

struct IniEntry {
  std::string key;
  std::string value;
  bool operator==(const IniEntry&) const = default;
};

struct IniGroup {
  std::string name;
  std::vector<IniEntry> entries;
  bool operator==(const IniGroup&) const = default;
};

struct IniDocument {
  std::vector<IniGroup> groups;
  bool operator==(const IniDocument&) const = default;

  // The first group with this name, or null.
  IniGroup* find_group(std::string_view name);
  const IniGroup* find_group(std::string_view name) const;
};

// Fails with "line N: <what is wrong>" (or a text about the encoding).
Result<IniDocument> parse_ini(std::string_view text);

std::string write_ini(const IniDocument& document);

}  // namespace zb
