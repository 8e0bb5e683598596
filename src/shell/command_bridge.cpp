/*
 * Carries page commands from one webview to the shell and their answers back.
 * connect_command_bridge routes the content manager's reply-capable script messages to on_message.
 * on_message wraps WebKit's reply in a ReplyChannel, parses the text with parse_bridge_message and
 * passes the request to handle_bridge_request. There the request is classed as local or remote
 * from the committed address and the bridge key, and the access table picks a route: refuse it,
 * run a built-in event or app command, or pass it to the program's invoke handler. Replies are
 * referenced, answered and released on the main thread, and answers from other threads are posted
 * there.
 */
#include "shell/command_bridge.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <webkit2/webkit2.h>

#include "base/command_access.h"
#include "base/glib_ptr.h"
#include "base/json_text.h"
#include "shell/main_thread.h"
#include "shell/page_runtime.h"
#include "shell/shell_version.h"

namespace zb {
namespace {

struct ScriptMessageReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// A page message's reply and the JavaScript context its answer is made in.
// Both belong to the main thread: referenced and released there only. Held
// elsewhere at the end, which happens only when the loop has ended and dropped
// the work unrun, they are left alone, since releasing one there could
// finalise the context on the wrong thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  PageReply(PageReply&&) noexcept = default;
  PageReply& operator=(PageReply&&) = delete;
  ~PageReply() {
    // On the main thread the members' own destructors drop the references as usual.
    if (is_main_thread()) return;
    (void)reply_.release();
    (void)context_.release();
  }

  void answer(const std::string& envelope) const {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref> reply_;
  GObjectPtr<JSCContext> context_;
};

// Answers the page, when there is an answer, and releases its reply, both on
// the main thread: the one posted work owns the references, so they end there.
void finish_on_main(PageReply page, std::optional<std::string> envelope) {
  auto work = [page = std::move(page), envelope = std::move(envelope)] {
    if (envelope) page.answer(*envelope);
  };
  if (is_main_thread()) {
    // Already on the main thread: answered at once, and the page reply is released here as the
    // lambda ends.
    work();
  } else {
    (void)post_to_main(std::move(work));
  }
}

// The page may be gone by the time the answer arrives; WebKit then drops it.
class WebKitReplySink final : public ReplyChannel::Sink {
 public:
  explicit WebKitReplySink(PageReply page) : page_(std::move(page)) {}

  // Never answered: the references still go back to the main thread.
  ~WebKitReplySink() override {
    if (auto page = take()) finish_on_main(std::move(*page), std::nullopt);
  }

  void deliver(std::string envelope) override {
    if (auto page = take()) finish_on_main(std::move(*page), std::move(envelope));
  }

 private:
  // Moving out of an optional leaves it engaged, so the reset is needed; afterwards a second
  // deliver, or the destructor after a deliver, finds nothing, and each reply is answered at most
  // once.
  std::optional<PageReply> take() {
    std::optional<PageReply> page = std::move(page_);
    page_.reset();
    return page;
  }
  std::optional<PageReply> page_;
};

// Compared with the depth of the whole message, which includes the envelope object: a payload of
// 127 nested arrays gives 128 and passes, while 128 nested arrays give 129 and are refused.
constexpr size_t kMaxEmitNesting = 128;

// The data of one signal connection; its shared_ptr keeps the WindowCore alive for as long as the
// connection lasts, and free_bridge_data deletes it when the closure goes.
struct BridgeData {
  AppHandle app;
  std::shared_ptr<WindowCore> window;
};

// Copies GLib's decoded buffer into a vector; GCharPtr frees the buffer when the function returns.
std::vector<uint8_t> decode_base64(const std::string& text) {
  gsize size = 0;
  GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(text.c_str(), &size)));
  const auto* begin = reinterpret_cast<const uint8_t*>(decoded.get());
  return std::vector<uint8_t>(begin, begin + size);
}

// Returns TRUE on every path, so WebKit leaves the reply to us; the channel is made first so that
// malformed messages are rejected through it too.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<BridgeData*>(data);
  ReplyChannel channel = page_reply_channel(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    channel.reject_text("invalid request: the message is not a string");
    return TRUE;
  }
  // take_string takes ownership of the string that JSC allocated.
  const std::string text = take_string(jsc_value_to_string(value));
  auto request = parse_bridge_message(text, bridge->app.core()->bridge_key);
  if (!request) {
    channel.reject_text(request.error());
    return TRUE;
  }
  handle_bridge_request(bridge->app, bridge->window, std::move(request).value(), channel);
  return TRUE;
}

void free_bridge_data(gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }

// Only the page's key and the window's committed address count; an embedded frame is never local,
// even when it is served from the asset origin.
bool is_local(const AppCore& core, const WindowCore& window, bool top_frame) {
  if (!top_frame) return false;
  auto committed = window.committed_url();
  // Parsed once per process; value() relies on the constant origin always parsing.
  static const Url start = parse_url(std::string(kAssetOrigin) + "/").value();
  return committed && same_origin(*committed, start);
}

// Null both for arguments that are not an object and for a missing member, so a single null check
// in the callers covers both.
const nlohmann::json* member(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// The event facility's page commands.
void event_listen(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                  const BridgeRequest& request, const ReplyChannel& reply) {
  const auto* event = member(request.args.json, "event");
  const auto* handler = member(request.args.json, "handler");
  if (!event || !event->is_string() || !is_valid_event_name(event->get<std::string>())) {
    reply.reject_text("invalid args `event` for command `listen`: expected a valid event name");
    return;
  }
  if (!handler || !handler->is_number_unsigned()) {
    reply.reject_text("invalid args `handler` for command `listen`: expected a callback id");
    return;
  }
  // The listener id goes back as its decimal text, which the page reads as a JSON number, for
  // example "7".
  const uint32_t id = app.core()->events.subscribe_page(
      window, request.document, event->get<std::string>(), handler->get<uint64_t>());
  reply.resolve(std::to_string(id));
}

void event_unlisten(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                    const BridgeRequest& request, const ReplyChannel& reply) {
  const auto* id = member(request.args.json, "eventId");
  if (!id || !id->is_number_unsigned()) {
    reply.reject_text("invalid args `eventId` for command `unlisten`: expected a listener id");
    return;
  }
  // Resolves with the JSON text null, whether or not a listener with that id existed.
  app.core()->events.unsubscribe_page(window, request.document, id->get<uint32_t>());
  reply.resolve("null");
}

// Unlike listen, the event name is only type-checked here; emit_to_all's error text, if any,
// becomes the rejection.
void event_emit(const AppHandle& app, const BridgeRequest& request, const ReplyChannel& reply) {
  const auto* event = member(request.args.json, "event");
  if (!event || !event->is_string()) {
    reply.reject_text("invalid args `event` for command `emit`: expected a valid event name");
    return;
  }
  const auto* payload = member(request.args.json, "payload");
  // Writing the payload out recurses once per level; a page can't make us run out of stack.
  if (request.nesting > kMaxEmitNesting) {
    reply.reject_text("invalid args `payload` for command `emit`: the payload is nested too deeply");
    return;
  }
  // A missing payload is sent as the JSON text null; otherwise the payload is written out again
  // with dump.
  auto emitted = app.emit_to_all(event->get<std::string>(), payload ? payload->dump() : "null");
  if (emitted) {
    reply.resolve("null");
  } else {
    reply.reject_text(emitted.error());
  }
}

// Answers the built-in commands that the access table routed to the shell itself; the app commands
// resolve with the configured texts as JSON strings, and any other name is rejected.
void run_facility_command(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                          const BridgeRequest& request, const ReplyChannel& reply) {
  const auto& config = app.context().config;
  const std::string& name = request.command;
  if (name == "plugin:event|listen") return event_listen(app, window, request, reply);
  if (name == "plugin:event|unlisten") return event_unlisten(app, window, request, reply);
  // This shell knows no emit targets but "everything", so emit_to goes to all too.
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to")
    return event_emit(app, request, reply);
  if (name == "plugin:app|version") return reply.resolve(write_json_string(config.version));
  if (name == "plugin:app|name") return reply.resolve(write_json_string(config.product_name));
  if (name == "plugin:app|identifier") return reply.resolve(write_json_string(config.identifier));
  // The toolkit-version command's name is put together from the app prefix and the shared
  // constant.
  if (name == std::string("plugin:app|") + std::string(kToolkitVersionCommand))
    return reply.resolve(write_json_string(kShellVersion));
  reply.reject_text("Command " + name + " is not available in this shell");
}

}  // namespace

ReplyChannel page_reply_channel(WebKitScriptMessageReply* reply, JSCContext* context) {
  ZB_ASSERT_MAIN_THREAD();
  return ReplyChannel(std::make_shared<WebKitReplySink>(PageReply(reply, context)));
}

// Counts the depth in one pass, skipping string contents and escaped characters, and never lets a
// stray closer take the depth below zero; it does not validate the JSON. For {"a":[1,{"b":"]["}]},
// the brackets inside the string are ignored and the result is 3.
size_t json_nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

Result<BridgeRequest> parse_bridge_message(std::string_view message, std::string_view bridge_key) {
  // Exceptions are off, so malformed text comes back as a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return make_error("invalid request: the message is not a JSON object");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string())
    return make_error("invalid request: the command name is missing or not a string");

  BridgeRequest request;
  request.command = cmd->get<std::string>();
  request.nesting = json_nesting(message);
  auto key = parsed.find("key");
  // A request counts as top-frame only when "key" is a string exactly equal to the shell's bridge
  // key; a missing or non-string key means false.
  request.top_frame = key != parsed.end() && key->is_string() && key->get<std::string>() == bridge_key;
  auto doc = parsed.find("doc");
  if (doc != parsed.end() && doc->is_string()) request.document = doc->get<std::string>();
  auto bytes = parsed.find("bytes");
  // When "bytes" is present it is used and "payload" is ignored; the arguments' JSON then keeps
  // its default value.
  if (bytes != parsed.end()) {
    if (!bytes->is_string()) return make_error("invalid request: the bytes payload is not base64");
    request.args.bytes = decode_base64(bytes->get<std::string>());
  } else {
    auto payload = parsed.find("payload");
    // Moved, not copied: copying a value recurses once per level of nesting.
    request.args.json = payload == parsed.end() ? nlohmann::json::object() : std::move(*payload);
  }
  return request;
}

void handle_bridge_request(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                           BridgeRequest request, ReplyChannel reply) {
  ZB_ASSERT_MAIN_THREAD();
  auto& core = *app.core();
  const bool local = is_local(core, *window, request.top_frame);
  const auto committed = window->committed_url();
  // Empty when nothing has been committed yet, so the access check then sees no page address.
  const std::string page_url = committed ? committed->str() : std::string();

  zb::CommandRequest access_request;
  access_request.command = request.command;
  access_request.window_label = window->label();
  // The window's label serves as the webview label too, since each WindowCore holds one webview.
  access_request.webview_label = window->label();
  access_request.origin = local ? zb::CommandRequest::Origin::Local : zb::CommandRequest::Origin::Remote;
  access_request.page_url = page_url;
  const auto decision = check_command_access(core.context.access, access_request);

  switch (decision.route) {
    case CommandDecision::Route::Refused:
      reply.reject_text(decision.error);
      return;
    case CommandDecision::Route::ChannelData:
      reply.reject_text("no channel data is available");
      return;
    case CommandDecision::Route::FacilityCommand:
      run_facility_command(app, window, request, reply);
      return;
    case CommandDecision::Route::PageCommand:
      break;
  }

  // The name is kept for the not-found text, because the arguments are moved into the handler's
  // request.
  const std::string name = request.command;
  bool handled = false;
  if (core.invoke_handler) {
    handled = core.invoke_handler(
        InvokeRequest{name, std::move(request.args), reply, app, WebviewWindow(window)});
  }
  // A handler that declines but has already answered gets no second reply; one that claims the
  // request without answering leaves the reply to itself, and the sink releases it on the main
  // thread when it is dropped.
  if (!handled && !reply.used()) reply.reject_text(command_not_found_text(name));
}

void connect_command_bridge(const AppHandle& app, const std::shared_ptr<WindowCore>& window,
                            WebKitUserContentManager* manager) {
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  // The signal detail names the bridge handler. The handler is connected before the name is
  // registered, so the first message already finds it; the data is freed through free_bridge_data.
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message),
                        new BridgeData{app, window}, free_bridge_data, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName,
                                                                         nullptr);
}

}  // namespace zb
