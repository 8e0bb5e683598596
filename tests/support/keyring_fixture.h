#pragma once

// Direct access to the Secret Service of the test session, beside the code
// under test: planting items the program would never write, looking at what
// is really stored (over D-Bus, as the desktop's password manager sees it),
// locking and unlocking collections. Failures are reported as test failures.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zb::test {

// desktop-session.sh unlocks the login keyring with this password.
inline constexpr char kKeyringPassword[] = "pw";

using Attributes = std::map<std::string, std::string>;

struct KeyringItem {
  std::string path;
  std::string collection;  // the object path of the item's collection
  std::string label;
  Attributes attributes;
};

struct KeyringSecret {
  std::string value;
  std::string content_type;
};

// The object path of the collection that `alias` ("default", "session") names;
// empty when the alias names none.
std::string collection_for_alias(const std::string& alias);

// Every item, locked or not, whose attributes include all of `attributes`.
std::vector<KeyringItem> find_items(const Attributes& attributes);

// The secret as stored; the item's collection must be unlocked.
KeyringSecret read_secret(const std::string& item_path);

// Creates an item with exactly these attributes (no schema) in the collection
// that `alias` names, beside any item with the same attributes. Its path.
std::string plant_item(const std::string& alias, const Attributes& attributes, const std::string& label,
                       std::string_view secret, const std::string& content_type = "text/plain");

void delete_items(const Attributes& attributes);

// How many transfer sessions (Service.OpenSession) the service holds open now.
size_t open_transfer_sessions();

void lock_collection(const std::string& alias);
bool collection_locked(const std::string& alias);
// Unlocks with kKeyringPassword through gnome-keyring's own interface, without
// a prompt, so clean-up works even when a test left the keyring locked.
void unlock_collection(const std::string& alias);

}  // namespace zb::test
