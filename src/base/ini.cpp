/*
 * Reads and writes the INI dialect described in ini.h. parse_ini checks the encoding, walks the
 * text line by line and builds IniGroup and IniEntry records. It resolves escapes through resolve,
 * which uses resolve_escape for backslashes and, in values only, has_closing_quote to decide
 * whether a quote delimits. write_ini goes the other way through write_escaped, which emits only
 * escapes that resolve_escape reads back. key_survives_writing rejects keys that the writer could
 * not reproduce.
 */
#include "base/ini.h"

#include <optional>

#include "base/json_text.h"

namespace zb {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Handles code points only up to 0xFFFF, which is all a four-digit \x escape can give. For
// example, 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Resolves the escape whose backslash is at text[i]; returns how many bytes it
// took, or nothing for a malformed \x escape.
std::optional<size_t> resolve_escape(std::string_view text, size_t i, std::string& out) {
  // A trailing backslash has nothing to escape, so it stays as one backslash and uses one byte.
  if (i + 1 >= text.size()) {
    out.push_back('\\');
    return 1;
  }
  const char c = text[i + 1];
  switch (c) {
    case '0': out.push_back('\0'); return 2;
    case 'a': out.push_back('\a'); return 2;
    case 'b': out.push_back('\b'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'n': out.push_back('\n'); return 2;
    case 'v': out.push_back('\v'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 's': out.push_back(' '); return 2;
    case 'x': {
      // Six bytes are needed: the backslash, 'x' and exactly four hex digits. "\x0041" gives 'A',
      // while "\x41" fails.
      if (i + 6 > text.size()) return std::nullopt;
      unsigned code_point = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_digit(text[k]);
        if (d < 0) return std::nullopt;
        code_point = code_point * 16 + static_cast<unsigned>(d);
      }
      // Surrogate halves have no UTF-8 encoding of their own.
      if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
      append_utf8(out, code_point);
      return 6;
    }
    default:
      // The escaped character itself; the bytes of a multi-byte character
      // after its first follow as plain text.
      out.push_back(c);
      return 2;
  }
}

// Whether a quote opened just before `from` is closed later in the text;
// escaped characters close nothing.
bool has_closing_quote(std::string_view text, size_t from, char quote) {
  for (size_t j = from; j < text.size(); ++j) {
    if (text[j] == '\\') {
      // Jumps over the escaped byte the same way resolve consumes it, so \" never counts as the
      // closing quote.
      ++j;
    } else if (text[j] == quote) {
      return true;
    }
  }
  return false;
}

Result<std::string> resolve(std::string_view text, bool strip_quotes, size_t line_number) {
  std::string out;
  out.reserve(text.size());
  char open_quote = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      const auto used = resolve_escape(text, i, out);
      if (!used) {
        return make_error("line " + std::to_string(line_number) +
                          ": \"\\x\" must be followed by four hexadecimal digits of a character");
      }
      i += *used;
    } else if (strip_quotes && open_quote == 0 && (c == '"' || c == '\'') &&
               has_closing_quote(text, i + 1, c)) {
      open_quote = c;
      ++i;
    } else if (open_quote != 0 && c == open_quote) {
      open_quote = 0;
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Mirrors how the reader classifies and trims lines. A leading blank would be trimmed on
// rereading, a leading '#', ';' or '[' would turn the line into a comment or group, and '=' would
// split the line earlier.
bool key_survives_writing(std::string_view key) {
  if (key.empty()) return false;
  if (is_blank(key.front()) || is_blank(key.back())) return false;
  if (key.front() == '#' || key.front() == ';' || key.front() == '[') return false;
  return key.find('=') == std::string_view::npos;
}

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other controls and DEL are written as \x plus four hex digits, the form resolve_escape
        // requires; 0x1B becomes \x001b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

}  // namespace

// This is a linear scan returning the first match, so later groups with the same name are
// reachable only through `groups`.
IniGroup* IniDocument::find_group(std::string_view name) {
  for (auto& group : groups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

const IniGroup* IniDocument::find_group(std::string_view name) const {
  // The lookup modifies nothing, so the const overload reuses the non-const one.
  return const_cast<IniDocument*>(this)->find_group(name);
}

Result<IniDocument> parse_ini(std::string_view text) {
  // to_valid_utf8 returns its input unchanged only when every sequence is valid, so any difference
  // means invalid bytes.
  if (to_valid_utf8(text) != text) return make_error("the text is not valid UTF-8");
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  IniDocument document;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack an LF; npos then consumes the rest and ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_start(line);
    // The comment test runs after leading blanks are removed, so an indented '#' still starts a
    // comment.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      line = trim_end(line);
      // "[]" gives an empty group name. A line with text after the closing ']' fails.
      if (line.size() < 2 || line.back() != ']') {
        return make_error("line " + std::to_string(line_number) + ": a group line must end with \"]\"");
      }
      auto name = resolve(line.substr(1, line.size() - 2), false, line_number);
      ZB_TRY(name);
      document.groups.push_back(IniGroup{std::move(name).value(), {}});
      continue;
    }

    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return make_error("line " + std::to_string(line_number) + ": expected \"[group]\" or \"key=value\"");
    }
    if (document.groups.empty()) {
      return make_error("line " + std::to_string(line_number) + ": an entry before the first group");
    }
    // The key ends at the first raw '='. An '=' inside a key can only come from \x003d, which
    // key_survives_writing then rejects.
    auto key = resolve(trim_end(line.substr(0, equals)), false, line_number);
    ZB_TRY(key);
    if (!key_survives_writing(key.value())) {
      return make_error("line " + std::to_string(line_number) + ": not a usable key");
    }
    // Blanks after '=' are dropped before resolving, so a leading space survives only as \s.
    // Trailing blanks of a value are kept.
    auto value = resolve(trim_start(line.substr(equals + 1)), true, line_number);
    ZB_TRY(value);
    document.groups.back().entries.push_back(IniEntry{std::move(key).value(), std::move(value).value()});
  }
  return document;
}

std::string write_ini(const IniDocument& document) {
  std::string out;
  // A blank line goes only between groups that have entries; an empty group gets none before it.
  bool wrote_entries = false;
  for (const auto& group : document.groups) {
    if (!group.entries.empty()) {
      if (wrote_entries) out.push_back('\n');
      wrote_entries = true;
    }
    out.push_back('[');
    write_escaped(out, group.name);
    out += "]\n";
    for (const auto& entry : group.entries) {
      write_escaped(out, entry.key);
      out.push_back('=');
      write_escaped(out, entry.value);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace zb
