/*
 * The verifier stays in the pending store and only the challenge and state go into the
 * authorisation address.
 */
#include "app/account/sign_in.h"

#include "base/opener.h"
#include "oauth/identity_client.h"
#include "oauth/pending_sign_in.h"
#include "oauth/pkce.h"

namespace zb {

Status sign_in_start(const AppHandle&, const std::optional<std::string>& provider) {
  const std::string origin = identity_origin();
  auto secrets = new_sign_in_secrets();
  pending_sign_in_store().record(secrets.state, secrets.verifier);
  const std::string address =
      authorize_address(origin, secrets.challenge, secrets.state, provider);
  return open_url_in_browser(address);
}

}  // namespace zb
