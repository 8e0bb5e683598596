#pragma once

// The part of start-up every launch goes through: the single-instance claim
// and GTK. It needs neither WebKit nor the network, so a later launch, which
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

// Names the program after its executable and, with `single_instance`, claims
// the program's name on the session bus, which takes GLib and GIO only. A
// later launch initialises GTK (fatal without a display), hands its arguments
// over and exits with status 0 in here, without returning. The first instance
// initialises GTK with init_gtk() once it has loaded what is to come first.
ShellStart claim_instance(const AppContext& context, bool single_instance);

// Puts GTK in the global scope, where a linked GTK stands, loading it unless
// something has already, and initialises it through the ordinary lookup, so
// that a preloaded library comes first. Fatal without a display.
void init_gtk();

// claim_instance, then init_gtk for the first instance: for a shell that has
// nothing to load between the two.
ShellStart start_shell(const AppContext& context, bool single_instance);

}  // namespace zb
