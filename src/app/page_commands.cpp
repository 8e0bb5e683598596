/*
 * Routes the page's three commands and answers each through its reply channel. sign_out and
 * sign_in_start reply at once with null or the error text. current_jwt mints on the blocking pool
 * and replies from the main thread, turning the JWT into null when a sign-out was counted
 * meanwhile.
 */
#include "app/page_commands.h"

#include <cstring>

#include "app/account/sign_in.h"
#include "app/account/sign_out.h"
#include "base/json_text.h"
#include "oauth/command_args.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"
#include "shell/main_thread.h"
#include "shell/worker_pool.h"

namespace zb {
namespace {

// The size check makes this an exact, case-sensitive match: "sign_outx" and "Sign_out" do not
// match "sign_out".
bool is(const std::string& name, const char* command) {
  const size_t length = std::strlen(command);
  return name.size() == length && std::memcmp(name.data(), command, length) == 0;
}

CommandArgs to_command_args(CommandPayload payload) {
  if (payload.is_bytes()) return CommandBytes{std::move(*payload.bytes)};
  return std::move(payload.json);
}

void reply_with(const ReplyChannel& reply, const Status& status) {
  if (status) {
    reply.resolve("null");
  } else {
    reply.reject_text(status.error());
  }
}

void current_jwt(const InvokeRequest& request) {
  ReplyChannel reply = request.reply;
  // The counter handle is copied into the job; the count is read just before minting, so any
  // sign-out during minting changes it.
  const SignOutCount sign_outs = sign_out_count(request.app);
  request.app.blocking_pool().spawn_blocking(
      [reply, sign_outs] {
        const uint64_t before = sign_outs.so_far();
        auto jwt = current_jwt_blocking();
        if (!jwt) return reply.reject_text(jwt.error());
        // No stored bearer token is no error: the page gets JSON null.
        if (!jwt.value()) return reply.resolve("null");
        // Compared on the main thread, where a sign-out's reply and its event
        // set off towards the page: one counted by then reaches the page
        // before this reply would, one not counted yet after it.
        (void)post_to_main([reply, sign_outs, before, literal = write_json_string(*jwt.value())] {
          reply.resolve(sign_outs.so_far() == before ? literal : "null");
        });
      },
      [reply](uint64_t id) { reply.reject_text(WorkerPool::cancelled_text(id)); });
}

}  // namespace

Result<std::optional<std::string>> current_jwt_blocking() {
  auto token = read_bearer_token();
  if (!token) return std::move(token).take_error();
  if (!token.value()) return std::optional<std::string>();
  auto jwt = mint_jwt(*token.value());
  if (!jwt) return std::move(jwt).take_error();
  return std::optional<std::string>(std::move(jwt).value());
}

// True when the command was answered or will be; false for any other name, which is left
// unanswered here.
bool dispatch_command(InvokeRequest request) {
  const std::string& name = request.name;
  if (is(name, "sign_out")) {
    reply_with(request.reply, sign_out(request.app));
    return true;
  }
  if (is(name, "current_jwt")) {
    current_jwt(request);
    return true;
  }
  if (is(name, "sign_in_start")) {
    // A missing or unreadable provider argument is rejected with its error text before any sign-in
    // starts.
    auto provider = read_provider_argument(to_command_args(std::move(request.args)));
    if (!provider) {
      request.reply.reject_text(provider.error());
      return true;
    }
    reply_with(request.reply, sign_in_start(request.app, provider.value()));
    return true;
  }
  return false;
}

}  // namespace zb
