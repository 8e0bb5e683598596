#pragma once

// Answers gnome-keyring's unlock prompt (gcr-prompter, a window on the test
// session's Xvfb display) the way a user would, with the keyboard.

#include <chrono>
#include <functional>

namespace zb::test {

enum class PromptAnswer { Dismiss, EnterPassword };

// Waits for the unlock prompt and answers it, again and again until `answered`
// says the call that asked for it has returned (a freshly mapped window may
// miss the first keys). False when no prompt appeared or the call never returned
// within `timeout`.
bool answer_unlock_prompt(PromptAnswer answer, const std::function<bool()>& answered,
                          std::chrono::milliseconds timeout);

}  // namespace zb::test
