#pragma once

// Builds the webview application shell from the program's configuration and
// runs its event loop on the main thread.

#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/app_core.h"
#include "start/start.h"

namespace zb {

using SetupRoutine = std::function<Status(const AppHandle&)>;

class Shell {
 public:
  // The shell's defaults, among them a fresh random key for the page bridge.
  Shell();

  // Facilities, initialised in the order they are added.
  Shell& single_instance(LaterLaunchCallback on_second_instance);
  Shell& deep_link();
  Shell& opener();

  // Registered state: one value per type, found again by AppHandle::state<T>().
  template <class T>
  Shell& manage(std::shared_ptr<T> value) {
    state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    return *this;
  }

  Shell& setup(SetupRoutine routine);
  Shell& invoke_handler(CommandHandler handler);

  // The build step and the event loop. A later launch hands over and exits
  // with status 0 in here; otherwise this returns the loop's exit code.
  int run(AppContext context);
  // The same once start_shell has claimed the name and initialised GTK.
  int run(AppContext context, ShellStart start);

 private:
  enum class Facility { SingleInstance, DeepLink, Opener };
  bool has(Facility facility) const;
  std::vector<Facility> facilities_;
  LaterLaunchCallback on_second_instance_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  SetupRoutine setup_;
  CommandHandler invoke_handler_;
  std::string bridge_key_;
};

}  // namespace zb
