#include "base/opener.h"

#include <glib.h>

#include <string>
#include <vector>

#include "base/glib_ptr.h"

namespace zb {
namespace {

struct OpenCommand {
  const char* program;
  const char* verb;  // an argument before the address, or none
};

constexpr OpenCommand kOpenCommands[] = {
    {"xdg-open", nullptr},
    {"gio", "open"},
    {"gnome-open", nullptr},
    {"kde-open", nullptr},
};

Status spawn_detached(const OpenCommand& command, const std::string& address) {
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(command.program));
  if (command.verb) argv.push_back(const_cast<gchar*>(command.verb));
  argv.push_back(const_cast<gchar*>(address.c_str()));
  argv.push_back(nullptr);

  GErrorOut error;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the handler through an
  // intermediate child that it waits for, so no zombie is left behind, and a
  // failed exec still comes back to us as an error.
  const gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH,
                                         nullptr, nullptr, nullptr, error.out());
  if (!started) return make_error(error.message());
  return {};
}

}  // namespace

Status open_url_in_browser(std::string_view address) {
  // An argv element ends at the first NUL; the handler would open a different address.
  if (address.find('\0') != std::string_view::npos)
    return make_error("failed to open url: the address contains a NUL byte");
  const std::string text(address);
  Status last;
  for (const auto& command : kOpenCommands) {
    last = spawn_detached(command, text);
    if (last) return last;
  }
  return make_error("failed to open url: " + last.error());
}

}  // namespace zb
