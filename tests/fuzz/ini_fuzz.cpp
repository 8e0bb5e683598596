// The desktop entry we find in the user's applications folder: any program
// (or person) may have written it. Reading it and writing it back must keep
// its groups, and our update must leave an Exec line that the desktop starts
// as exactly [program, URL].

#include <glib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop_entry.h"
#include "base/glib_ptr.h"
#include "base/ini.h"
#include "base/json_text.h"

namespace {

constexpr std::string_view kMimeType = "x-scheme-handler/app.corvane.builder";

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// The two kinds of value the writer does not promise to give back: quotes are
// written as they are and taken away by the reader, and a leading space is
// taken for the blank after '='.
bool may_change(const std::string& value) {
  return value.find_first_of("\"'") != std::string::npos || value.starts_with(' ');
}

void check_round_trip(const zb::IniDocument& document) {
  const std::string written = zb::write_ini(document);
  auto again = zb::parse_ini(written);
  require(again.ok(), "what the writer wrote reads back");
  const auto& groups = again.value().groups;
  require(groups.size() == document.groups.size(), "same number of groups");
  bool exact = true;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& before = document.groups[g];
    const auto& after = groups[g];
    require(after.name == before.name, "same group names");
    require(after.entries.size() == before.entries.size(), "same number of entries");
    for (size_t e = 0; e < after.entries.size(); ++e) {
      require(after.entries[e].key == before.entries[e].key, "same keys in the same order");
      if (may_change(before.entries[e].value)) exact = false;
      else require(after.entries[e].value == before.entries[e].value, "same values");
    }
  }
  if (exact) require(zb::write_ini(again.value()) == written, "writing is stable");
}

// Bytes the writer can only give as escapes that the desktop's reader does
// not know; such a path reads back wrong, but still as one word.
bool has_unwritable_control(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
  return false;
}

// The desktop's view of our Exec line, as GLib's desktop-entry reader takes
// it: the key-file value (read errors ignored, as GDesktopAppInfo does), split
// into shell-like words, then field codes, with %% for a literal '%'.
void check_exec_line(const std::string& written, const std::string& program) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> key_file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(key_file.get(), written.data(), written.size(), G_KEY_FILE_NONE, nullptr))
    return;  // the desktop ignores the whole file
  zb::GCharPtr exec(g_key_file_get_string(key_file.get(), "Desktop Entry", "Exec", nullptr));
  require(exec != nullptr, "there is an Exec line");
  gint argc = 0;
  gchar** argv = nullptr;
  require(g_shell_parse_argv(exec.get(), &argc, &argv, nullptr), "the Exec line parses");
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  require(words.size() == 2, "the Exec line has two words");
  require(words[1] == "%u", "the second word is the URL");
  std::string first;
  for (size_t i = 0; i < words[0].size(); ++i) {
    if (words[0][i] != '%') {
      first.push_back(words[0][i]);
      continue;
    }
    require(i + 1 < words[0].size() && words[0][i + 1] == '%', "no field code in the program");
    first.push_back('%');
    ++i;
  }
  if (!has_unwritable_control(program))
    require(first == zb::to_valid_utf8(program), "the first word is the program");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A path never holds a NUL.
  std::string program = input.ConsumeRandomLengthString(64);
  std::erase(program, '\0');
  const std::string text = input.ConsumeRemainingBytesAsString();

  auto document = zb::parse_ini(text);
  if (!document) return 0;
  check_round_trip(document.value());

  if (!document.value().find_group(zb::kDesktopEntryGroup)) return 0;
  zb::update_desktop_entry_document(document.value(), zb::desktop_exec_value(program), kMimeType);
  const std::string written = zb::write_ini(document.value());
  check_exec_line(written, program);
  return 0;
}
