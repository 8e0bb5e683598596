#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace zb {

// The arguments of a page command: a JSON value, or raw bytes when the page
// sent a binary payload.
struct CommandPayload {
  nlohmann::json json;  // null when bytes were sent
  std::optional<std::vector<uint8_t>> bytes;
  bool is_bytes() const { return bytes.has_value(); }
};

// The way back to the page that asked. Usable once: later replies are dropped,
// and a reply for a page that has gone away costs nothing. Any thread.
class ReplyChannel {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // Delivers the envelope text to the page; called once, from any thread.
    virtual void deliver(std::string envelope) = 0;
  };

  explicit ReplyChannel(std::shared_ptr<Sink> sink);
  ReplyChannel() = default;

  // `value_json` and `error_json` are JSON texts.
  void resolve(std::string value_json) const;
  void reject(std::string error_json) const;
  void reject_text(std::string_view text) const;
  bool used() const;

 private:
  struct State {
    std::shared_ptr<Sink> sink;
    std::atomic<bool> used{false};
  };
  void send(std::string envelope) const;
  std::shared_ptr<State> state_;
};

struct InvokeRequest {
  std::string name;
  CommandPayload args;
  ReplyChannel reply;
  AppHandle app;
  WebviewWindow webview;
};

// The program's page-command handler: true when it took the command (and has
// replied or will reply), false when it doesn't know the name.
using CommandHandler = std::function<bool(InvokeRequest)>;

}  // namespace zb
