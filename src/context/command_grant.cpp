#include "context/command_grant.h"

#include <string_view>

#include "base/command_access.h"
#include "context/granted_commands.h"

namespace zb {
namespace {

// The keys of event, webview and window carry two identical grants; the
// bridge hands both to the facility, which treats them as one.
size_t grants_per_key(std::string_view facility) {
  return facility == "event" || facility == "webview" || facility == "window" ? 2 : 1;
}

CommandGrant capability_grant() {
  CommandGrant grant;
  grant.origin = CommandGrant::Origin::Local;
  for (std::string_view window : granted_commands::kWindows)
    grant.windows.emplace_back(std::string(window));
  return grant;
}

}  // namespace

std::map<std::string, std::vector<CommandGrant>> build_allowed_command_table() {
  std::map<std::string, std::vector<CommandGrant>> table;
  for (const auto& facility : granted_commands::kFacilities) {
    const size_t copies = grants_per_key(facility.name);
    for (std::string_view command : facility.commands) {
      std::string key(kFacilityCommandPrefix);
      key += facility.name;
      key += '|';
      key += command;
      std::vector<CommandGrant> grants;
      // Each grant compiles its own pattern rather than sharing one.
      for (size_t i = 0; i < copies; ++i) grants.push_back(capability_grant());
      table.insert_or_assign(std::move(key), std::move(grants));
    }
  }
  return table;
}

}  // namespace zb
