#include "app/account/sign_out.h"

#include "oauth/credential_store.h"
#include "oauth/identity_client.h"

namespace zb {

SignOutCount& sign_out_count(const AppHandle& app) { return app.state<SignOutCount>(); }

Status sign_out(const AppHandle& app) {
  // A token we can't read counts as no token: the deletion below still runs.
  std::optional<std::string> token;
  if (auto read = read_bearer_token(); read.ok()) token = std::move(read).value();

  auto entry = credential_entry();
  if (!entry) return std::move(entry).take_error();
  if (auto deleted = entry.value().delete_credential(); !deleted.ok() && !no_entry(deleted)) {
    return make_error(deleted.error());
  }
  // Counted before anyone can hear of the sign-out, and only once the entry is
  // gone: a token read after this point is a new sign-in's.
  sign_out_count(app).add_one();

  if (token) start_server_sign_out(std::move(*token));
  (void)app.emit_to_all("signed-out", "null");
  return {};
}

void sign_out_from_menu(AppHandle app) { (void)sign_out(app); }

}  // namespace zb
