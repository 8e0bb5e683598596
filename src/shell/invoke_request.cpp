/*
 * Wraps a page's reply in a JSON envelope and sends at most one. Copies of a ReplyChannel share
 * one State, so the first resolve or reject among all copies wins.
 */
#include "shell/invoke_request.h"

#include "base/json_text.h"

namespace zb {

ReplyChannel::ReplyChannel(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void ReplyChannel::send(std::string envelope) const {
  // A default-made channel has no state and drops everything; the exchange lets only the first
  // caller, on any thread, send.
  if (!state_ || state_->used.exchange(true)) return;
  if (state_->sink) state_->sink->deliver(std::move(envelope));
}

void ReplyChannel::resolve(std::string value_json) const {
  send("{\"ok\":true,\"value\":" + value_json + "}");
}

void ReplyChannel::reject(std::string error_json) const {
  send("{\"ok\":false,\"error\":" + error_json + "}");
}

void ReplyChannel::reject_text(std::string_view text) const { reject(write_json_string(text)); }

bool ReplyChannel::used() const { return state_ && state_->used.load(); }

}  // namespace zb
