#pragma once

// The desktop credential store (freedesktop Secret Service on the session bus)
// and the one entry in it that holds the bearer token.
//
// Every operation finds the item anew and keeps no secret afterwards; what the
// process keeps is its one Secret Service client (connection and transfer
// session), made again once the service it reached has gone. The calls are
// safe from any thread at the same time (main thread, workers, the blocking
// pool) and never hand a secret to anything but the caller. They block while
// the store answers, and while an unlock prompt of the desktop is open.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zb {

// Why a credential operation failed. The message texts are fixed:
//   NoEntry          "No matching entry found in secure storage"
//   NoStorageAccess  "Couldn't access platform secure storage: Secret Service: "
//                    + "object locked" | "no result found" | "unlock prompt was dismissed"
//   PlatformFailure  "Platform secure storage failure: " + the client's text:
//                    "No DBus session or Secret Service provider found" when
//                    nothing answers on the bus, else "DBus error: " + the bus error
//   BadEncoding      "Data is not UTF-8 encoded" (the stored secret isn't text)
//   Ambiguous        "Entry is matched by {count} credentials: [{item path}, ...]"
//   Invalid          "Attribute {name} is invalid: {reason}" (a bad service/user/target)
// No message ever contains a secret.
enum class CredentialErrorKind { NoEntry, NoStorageAccess, PlatformFailure, BadEncoding, Ambiguous, Invalid };

// A zb::Error that also says which kind of failure it is; it converts to a
// plain Error wherever a Result is expected, so ZB_TRY works across both.
struct CredentialError : Error {
  CredentialErrorKind kind;
};

// A value or a CredentialError.
template <class T>
using CredentialResult = Result<T, CredentialError>;
using CredentialStatus = CredentialResult<void>;

// Whether `result` failed because there is no matching entry.
template <class T>
bool no_entry(const CredentialResult<T>& result) {
  return !result.ok() && result.failure().kind == CredentialErrorKind::NoEntry;
}

// One entry of the store, named by service, user and target. Building it
// doesn't contact the store; each operation finds the item anew:
//  - by "service", "username" and "target" over all collections;
//  - when that finds nothing and the target is "default", by "service" and
//    "username" alone in the default collection (items stored without a target);
//  - exactly one item is the entry, none is NoEntry, more is Ambiguous.
// A locked item is unlocked first, which may show the desktop's unlock prompt.
class CredentialEntry {
 public:
  // Fails with Invalid for an empty service or user, or text that the Secret
  // Service can't carry (not UTF-8, or holding a NUL).
  static CredentialResult<CredentialEntry> create(std::string service, std::string user,
                                                  std::string target = "default");

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  const std::string& target() const { return target_; }
  // "user@service:target (zunder-builder credential store v<version>)".
  std::string label() const;

  // The stored secret as UTF-8 text (an empty secret is an empty text).
  CredentialResult<std::string> get_password() const;
  // Replaces only the secret of the matching item (label and attributes stay);
  // without one, creates the item in the default collection.
  CredentialStatus set_password(std::string_view password) const;
  // NoEntry when there is nothing to delete.
  CredentialStatus delete_credential() const;

 private:
  CredentialEntry(std::string service, std::string user, std::string target)
      : service_(std::move(service)), user_(std::move(user)), target_(std::move(target)) {}

  std::string service_;
  std::string user_;
  std::string target_;
};

// The bearer token's entry: "app.corvane.builder", "session", "default".
Result<CredentialEntry> credential_entry();

// The stored bearer token; none when there is no entry; otherwise the store's
// error text. An empty secret is an empty token, not none.
Result<std::optional<std::string>> read_bearer_token();

}  // namespace zb
