#pragma once

// The part of start-up every launch goes through: GTK and the single-instance
// claim. It needs neither WebKit nor the network, so a later launch, which
// ends in here, loads nothing it doesn't use.

#include <memory>
#include <string>
#include <vector>

#include "base/app_context_types.h"
#include "start/later_launch_inbox.h"

namespace zb {

struct ShellStart {
  std::vector<std::string> argv;
  // Launches that come after this one; none without a session bus or when
  // the program runs without the single-instance facility.
  std::shared_ptr<LaterLaunchInbox> inbox;
};

// Names the program after its executable and initialises GTK (fatal without a
// display). With `single_instance`, claims the program's name on the session
// bus; a later launch hands its arguments over and exits with status 0 in
// here, without returning.
ShellStart start_shell(const AppContext& context, bool single_instance);

// GTK is opened by start_shell with its symbols kept to itself, so that the
// module's libraries, WebKit's tree above all, bind without searching GTK's
// sixty-odd libraries first. Once the module is loaded this makes GTK's
// symbols visible from the whole program again, as a linked GTK's are.
void share_gtk_globally();

}  // namespace zb
