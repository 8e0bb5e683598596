// A page's message to the command bridge and the access decision on it. Any
// page the window shows can send any text; only the start page may reach the
// granted facility commands, and a remote page reaches nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/command_access.h"
#include "context/build_app_context.h"
#include "shell/command_bridge.h"

namespace {

constexpr std::string_view kBridgeKey = "8d1f4a2b6c3e5f708192a3b4c5d6e7f8";

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

const zb::CommandAccessTable& access_table() {
  static const zb::AppContext* context = new zb::AppContext(zb::build_app_context(zb::AssetTable{}));
  return context->access;
}

void check_parse(std::string_view message, const zb::Result<zb::BridgeRequest>& request) {
  if (!request) {
    require(request.error().starts_with("invalid request: "), "a refusal says the request is invalid");
    return;
  }
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  require(parsed.is_object(), "only an object is a request");
  auto cmd = parsed.find("cmd");
  require(cmd != parsed.end() && cmd->is_string() && cmd->get<std::string>() == request.value().command,
          "the command is the message's cmd");
  auto key = parsed.find("key");
  const bool keyed = key != parsed.end() && key->is_string() && key->get<std::string>() == kBridgeKey;
  require(request.value().top_frame == keyed, "only the bridge key makes a top frame");
}

// Where the request came from: window, page and whether the bridge found the
// committed document to be the start page; one byte picks them.
void check_access(const zb::BridgeRequest& bridge, uint8_t sender) {
  static const std::string kWindows[] = {"main", "other", "", "main*"};
  static const std::string kPages[] = {"zunder://localhost/index.html",
                                       "https://builder.corvane.app/#token=a", "about:blank", ""};
  const auto& table = access_table();
  const std::string& window = kWindows[sender & 3];
  const std::string& page_url = kPages[(sender >> 2) & 3];
  zb::CommandRequest request;
  request.command = bridge.command;
  request.window_label = window;
  request.webview_label = window;
  // What the bridge decides from the frame and the committed document.
  request.origin = bridge.top_frame && (sender & 16) ? zb::CommandRequest::Origin::Local
                                                     : zb::CommandRequest::Origin::Remote;
  request.page_url = page_url;
  const auto decision = zb::check_command_access(table, request);
  using Route = zb::CommandDecision::Route;

  if (bridge.command == zb::kChannelDataCommand) {
    // Exempt from the check; the bridge answers it with a rejection of its own.
    require(decision.route == Route::ChannelData && decision.grants.empty(), "channel data is exempt");
    return;
  }
  require(decision.route != Route::ChannelData, "only the channel-data command is exempt");
  if (decision.route == Route::Refused) {
    require(decision.error == zb::command_not_allowed_text(bridge.command), "the refusal text");
    require(decision.grants.empty(), "a refusal carries no grants");
    return;
  }
  require(request.origin == zb::CommandRequest::Origin::Local, "a remote page reaches nothing");
  const bool facility = bridge.command.starts_with(zb::kFacilityCommandPrefix);
  if (!facility) {
    require(decision.route == Route::PageCommand, "the start page reaches the program's commands");
    return;
  }
  require(decision.route == Route::FacilityCommand, "a facility command goes to its facility");
  auto entry = table.allowed_table.find(bridge.command);
  require(entry != table.allowed_table.end(), "only a granted facility command passes");
  require(!decision.grants.empty(), "a passed facility command has its grants");
  for (const auto* grant : decision.grants) {
    require(grant >= entry->second.data() && grant < entry->second.data() + entry->second.size(),
            "the grants are the command's own");
  }
  require(window == "main", "only window main holds grants");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  require(access_table().allowed_table.size() == 92, "the table allows 92 commands");
  require(access_table().denied_table.empty(), "the table denies nothing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sender = data[0];
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = zb::parse_bridge_message(message, kBridgeKey);
  check_parse(message, request);
  if (request) check_access(request.value(), sender);
  return 0;
}
