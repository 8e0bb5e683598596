#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_context_types.h"

namespace zb {

// Every facility command's name begins with this, followed by
// "<facility>|<command>".
inline constexpr std::string_view kFacilityCommandPrefix = "plugin:";

// The shell's internal channel-data command, exempt from the check. No facility
// name begins with '_', so it cannot collide with a facility command; this
// program opens no channels, so the bridge has nothing to hand out for it.
inline constexpr std::string_view kChannelDataCommand = "plugin:__zb|fetch_channel_data";

// The app facility's command that answers the webview shell's own version.
inline constexpr std::string_view kToolkitVersionCommand = "toolkit_version";

// Who sent a command request. Local pages are those served from the embedded
// assets; every other page, the hosted builder among them, is remote.
struct CommandRequest {
  enum class Origin { Local, Remote };
  std::string_view command;  // exactly as sent
  std::string_view window_label;
  std::string_view webview_label;
  Origin origin = Origin::Local;
  std::string_view page_url;  // serialised address of the sending page
};

struct CommandDecision {
  enum class Route {
    PageCommand,      // to the program's dispatch_command
    FacilityCommand,  // to the facility, with the applying grants
    ChannelData,      // the shell's internal channel-data command
    Refused,
  };
  Route route = Route::Refused;
  // The grants that apply to the request; empty for a command exempt from the
  // check. They point into the table, which outlives every request.
  std::vector<const CommandGrant*> grants;
  std::string error;  // the rejection text, only when refused
};

// The command bridge's access decision; looks at nothing but its arguments.
CommandDecision check_command_access(const CommandAccessTable& table,
                                     const CommandRequest& request);

std::string command_not_allowed_text(std::string_view name);
std::string command_not_found_text(std::string_view name);

}  // namespace zb
