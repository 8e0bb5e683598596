#pragma once

#include <memory>

#include "shell/app_core.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace zb {

// Connects the page side of the bridge in one webview to the shell: every
// request is attributed to the webview's committed document (never to what the
// page claims), checked against the access table, and answered exactly once.
void connect_command_bridge(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                            WebKitUserContentManager* manager);

// The reply channel of one page message, made on the main thread. It may be
// answered and dropped on any thread; the page's reply and the context are
// referenced, answered through and released on the main thread only.
ReplyChannel page_reply_channel(WebKitScriptMessageReply* reply, JSCContext* context);

// What the bridge knows about one request, from the shell's side.
struct BridgeRequest {
  std::string command;
  CommandPayload args;
  std::string document;  // the sending document's id, from its page side
  bool top_frame = false;  // carried the bridge key, which only top frames get
  size_t nesting = 0;      // deepest nesting of arrays and objects in the message
};

// How deeply arrays and objects nest in a JSON text (strings skipped).
size_t json_nesting(std::string_view text);

// Parses the page side's message; errors are the rejection texts.
Result<BridgeRequest> parse_bridge_message(std::string_view message, std::string_view bridge_key);

// Routes one parsed request on the main thread.
void handle_bridge_request(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                           BridgeRequest request, ReplyChannel reply);

}  // namespace zb
