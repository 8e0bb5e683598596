#include "support/keyring_prompt.h"

#include <string>
#include <vector>

#include "support/desktop_tools.h"
#include "support/keyring_fixture.h"

namespace zb::test {
namespace {

using std::chrono::milliseconds;

std::string find_prompt_window() {
  auto found = run_command({"xdotool", "search", "--name", "^Unlock"}, std::chrono::seconds(10));
  if (!found.ok() || found.value().status != 0) return {};
  const std::string& out = found.value().out;
  return out.substr(0, out.find('\n'));
}

void xdotool(const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"xdotool"};
  command.insert(command.end(), argv.begin(), argv.end());
  (void)run_command(command, std::chrono::seconds(10));
}

}  // namespace

bool answer_unlock_prompt(PromptAnswer answer, const std::function<bool()>& answered, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string window = find_prompt_window();
    if (!window.empty()) {
      // There is no window manager on Xvfb: focus the prompt ourselves so the keys reach it.
      if (answer == PromptAnswer::Dismiss) {
        xdotool({"windowfocus", "--sync", window, "key", "Escape"});
      } else {
        // Select-all first, so a repeated answer replaces the text instead of doubling it.
        xdotool({"windowfocus", "--sync", window, "key", "ctrl+a", "type", kKeyringPassword});
        xdotool({"key", "Return"});
      }
    }
    if (wait_until(answered, milliseconds(1000))) return true;
  }
  return false;
}

}  // namespace zb::test
