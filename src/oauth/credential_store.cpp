#include "oauth/credential_store.h"

#include <gio/gio.h>
// The object-path calls (search for paths, item by path, create by path, the
// transfer session's path) are only declared behind this acknowledgement.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/build_config.h"
#include "base/glib_ptr.h"
#include "oauth/secret_attributes.h"
#include "oauth/unlock_prompt.h"

namespace zb {
namespace {

namespace sa = secret_attributes;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";

struct SecretValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

CredentialError credential_error(CredentialErrorKind kind, std::string message) {
  return CredentialError{{std::move(message)}, kind};
}

CredentialError no_entry_error() {
  return credential_error(CredentialErrorKind::NoEntry, "No matching entry found in secure storage");
}

CredentialError no_access_error(std::string_view reason) {
  return credential_error(CredentialErrorKind::NoStorageAccess,
                          "Couldn't access platform secure storage: Secret Service: " + std::string(reason));
}

CredentialError platform_error(std::string_view client_text) {
  return credential_error(CredentialErrorKind::PlatformFailure,
                          "Platform secure storage failure: " + std::string(client_text));
}

CredentialError no_provider_error() { return platform_error("No DBus session or Secret Service provider found"); }

CredentialError from_gerror(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return no_access_error("object locked");
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return no_provider_error();
  }
  std::string_view message = error->message;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    // GLib wraps unmapped remote errors as "GDBus.Error:<name>: <text>"; the name stays.
    constexpr std::string_view kWrapper = "GDBus.Error:";
    if (message.starts_with(kWrapper)) message.remove_prefix(kWrapper.size());
    return platform_error("DBus error: " + std::string(message));
  }
  return platform_error(message);
}

// Between finding an item and using it, another thread or program may delete
// it; the providers answer that with one of these.
bool item_vanished(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

CredentialError item_error(const GError* error) {
  return item_vanished(error) ? no_entry_error() : from_gerror(error);
}

CredentialError invalid_attribute(std::string_view name, std::string_view reason) {
  return credential_error(CredentialErrorKind::Invalid,
                          "Attribute " + std::string(name) + " is invalid: " + std::string(reason));
}

// D-Bus strings are UTF-8 without NUL, so anything else can't be an attribute.
std::optional<CredentialError> check_attribute(std::string_view name, const std::string& value) {
  if (value.empty()) return invalid_attribute(name, "must not be empty");
  if (value.find('\0') != std::string::npos || !g_utf8_validate_len(value.data(), value.size(), nullptr)) {
    return invalid_attribute(name, "must be UTF-8 text without NUL characters");
  }
  return std::nullopt;
}

// A NUL is valid UTF-8, but g_utf8_validate stops at it, so validate between them.
bool is_utf8(const char* data, size_t size) {
  std::string_view rest(data, size);
  while (true) {
    size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    rest.remove_prefix(nul + 1);
  }
}

// Borrows the texts: the table must not outlive the strings.
GHashTablePtr attribute_table(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
  GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : pairs) {
    g_hash_table_insert(table.get(), const_cast<char*>(name), const_cast<char*>(value->c_str()));
  }
  return table;
}

struct StrvDeleter {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvDeleter>;

std::vector<std::string> path_list(gchar** first, gchar** second) {
  std::vector<std::string> paths;
  for (gchar** list : {first, second}) {
    for (gchar** path = list; path && *path; ++path) paths.emplace_back(*path);
  }
  return paths;
}

CredentialError ambiguous_error(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& path : paths) list += (list.empty() ? "" : ", ") + path;
  return credential_error(CredentialErrorKind::Ambiguous, "Entry is matched by " + std::to_string(paths.size()) +
                                                              " credentials: [" + list + "]");
}

void variant_unref(gpointer variant) { g_variant_unref(static_cast<GVariant*>(variant)); }

GVariant* string_map(GHashTable* table) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  GHashTableIter iter;
  gpointer name = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &name, &value))
    g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(name), static_cast<const char*>(value));
  return g_variant_builder_end(&builder);
}

const char* object_path(gpointer proxy) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy)); }

// libsecret's SecretService, but built from the properties we give it: its
// own constructor sets the service's well-known name and default proxy flags
// over whatever it was asked for, and this one leaves that step out. So it
// can be addressed to one daemon by its unique bus name, and do without the
// property load and signal subscriptions that nothing here reads.
struct PinnedService {
  SecretService parent_instance;
};
struct PinnedServiceClass {
  SecretServiceClass parent_class;
};
G_DEFINE_TYPE(PinnedService, pinned_service, SECRET_TYPE_SERVICE)

GObject* pinned_service_constructor(GType type, guint count, GObjectConstructParam* params) {
  return G_OBJECT_CLASS(g_type_class_peek(G_TYPE_DBUS_PROXY))->constructor(type, count, params);
}

void pinned_service_init(PinnedService*) {}
void pinned_service_class_init(PinnedServiceClass* type) {
  G_OBJECT_CLASS(type)->constructor = pinned_service_constructor;
}

// The process's client of the Secret Service, shared by every operation on
// any thread: the session bus, the service's proxy and one transfer session.
// Everything goes to the daemon that answered when it was opened, so once
// that daemon is gone every call fails instead of reaching a successor that
// never heard of our session. Nothing here changes after open(), and
// libsecret guards the session it keeps, so the calls below may run on
// several threads at once.
class Store {
 public:
  static CredentialResult<std::shared_ptr<const Store>> open() {
    GErrorOut bus_error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
    if (!bus) return no_provider_error();
    // A connection made anew after the first one closed would again end the
    // process when it closes (GLib's default for the shared connection).
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    auto owner = service_owner(bus.get());
    if (!owner.ok()) return std::move(owner).take_error();

    // The proxy still watches its owner leave; that news is queued on this
    // context of ours, which runs only when owner_left() asks.
    GMainContextPtr signals(g_main_context_new());
    g_main_context_push_thread_default(signals.get());
    GErrorOut error;
    auto service = GObjectPtr<SecretService>::adopt(static_cast<SecretService*>(g_initable_new(
        pinned_service_get_type(), nullptr, error.out(), "flags", SECRET_SERVICE_OPEN_SESSION, "g-flags",
        G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, "g-connection",
        bus.get(), "g-name", owner.value().c_str(), "g-object-path", kServicePath, "g-interface-name",
        kServiceInterface, nullptr)));
    g_main_context_pop_thread_default(signals.get());
    if (!service) return from_gerror(error.get());
    return std::shared_ptr<const Store>(
        new Store(std::move(bus), std::move(signals), std::move(service), std::move(owner).value()));
  }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  SecretService* service() const { return service_.get(); }
  ~Store() {
    // The service keeps a transfer session per client until the bus connection
    // ends, which for us is never; so close ours. Nobody waits for the answer.
    if (const gchar* session = secret_service_get_session_dbus_path(service_.get())) {
      g_dbus_connection_call(bus_.get(), owner_.c_str(), session, "org.freedesktop.Secret.Session", "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
    service_ = {};
    // What the proxy's subscription queued before it ended goes with the context.
    while (g_main_context_iteration(signals_.get(), FALSE)) {
    }
  }

  // Without asking the bus: true once the bus has told the proxy that our
  // daemon left. Not on two threads at once.
  bool owner_left() const {
    while (g_main_context_iteration(signals_.get(), FALSE)) {
    }
    GCharPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_.get())));
    return !owner;
  }

  // Asking the bus: false once our connection has closed or our daemon no
  // longer owns the service's name (it stopped, or another one took over).
  bool still_serving() const {
    if (g_dbus_connection_is_closed(bus_.get())) return false;
    auto owner = service_owner(bus_.get(), /*start=*/false);
    return owner.ok() && owner.value() == owner_;
  }

  // The entry's item, or none; more than one is a failure. Matching works on
  // paths: an item deleted meanwhile then counts as gone instead of failing the search.
  CredentialResult<std::optional<GObjectPtr<SecretItem>>> find(const CredentialEntry& entry) const {
    auto exact = attribute_table({{sa::kService, &entry.service()},
                                  {sa::kUsername, &entry.user()},
                                  {sa::kTarget, &entry.target()}});
    GErrorOut error;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    bool searched = secret_service_search_for_dbus_paths_sync(service_.get(), nullptr, exact.get(), nullptr,
                                                              &unlocked, &locked, error.out());
    StrvPtr unlocked_holder(unlocked), locked_holder(locked);
    if (!searched) return from_gerror(error.get());
    std::vector<std::string> paths = path_list(unlocked, locked);
    if (paths.empty() && entry.target() == sa::kDefaultTarget) {
      auto collection = default_collection();
      if (!collection.ok()) return std::move(collection).take_error();
      if (collection.value()) {
        auto untargeted = attribute_table({{sa::kService, &entry.service()}, {sa::kUsername, &entry.user()}});
        StrvPtr in_default(secret_collection_search_for_dbus_paths_sync(collection.value().get(), nullptr,
                                                                        untargeted.get(), nullptr, error.out()));
        if (error) return from_gerror(error.get());
        paths = path_list(in_default.get(), nullptr);
      }
    }
    if (paths.empty()) return std::optional<GObjectPtr<SecretItem>>();
    if (paths.size() > 1) return ambiguous_error(paths);
    auto item = GObjectPtr<SecretItem>::adopt(
        secret_item_new_for_dbus_path_sync(service_.get(), paths[0].c_str(), SECRET_ITEM_NONE, nullptr, error.out()));
    if (!item) return item_error(error.get());
    return std::optional(std::move(item));
  }

  // The default collection, none when the desktop has none.
  CredentialResult<GObjectPtr<SecretCollection>> default_collection() const {
    GErrorOut error;
    auto collection = GObjectPtr<SecretCollection>::adopt(secret_collection_for_alias_sync(
        service_.get(), sa::kDefaultCollectionAlias, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) return from_gerror(error.get());
    return collection;
  }

  CredentialResult<GObjectPtr<SecretCollection>> default_collection_for_writing() const {
    auto existing = default_collection();
    if (!existing.ok() || existing.value()) return existing;
    GErrorOut error;
    auto created = GObjectPtr<SecretCollection>::adopt(
        secret_collection_create_sync(service_.get(), sa::kDefaultCollectionLabel, sa::kDefaultCollectionAlias,
                                      SECRET_COLLECTION_CREATE_NONE, nullptr, error.out()));
    if (error) return from_gerror(error.get());
    if (!created) return no_access_error("no result found");
    return created;
  }

  // Unlocks the object unless it already is unlocked; may show the desktop's prompt.
  CredentialStatus ensure_unlocked(gpointer proxy, bool locked, const char* interface) const {
    if (!locked) return {};
    const char* path = object_path(proxy);
    GErrorOut error;
    // Our own Unlock and prompt rather than secret_service_unlock_sync: libsecret
    // reports a dismissed prompt as an empty success, the same as a refusal.
    GVariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service_.get()), "Unlock",
                                             g_variant_new("(@ao)", g_variant_new_objv(&path, 1)),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (error) return item_error(error.get());
    const char* prompt = nullptr;
    g_variant_get(reply.get(), "(@ao&o)", nullptr, &prompt);
    if (std::string_view(prompt) != "/") {
      switch (run_unlock_prompt(bus_.get(), owner_.c_str(), prompt, error.out())) {
        case PromptEnd::Completed: break;
        case PromptEnd::Dismissed: return no_access_error("unlock prompt was dismissed");
        case PromptEnd::ServiceLeft: return no_provider_error();
        case PromptEnd::NotShown: return from_gerror(error.get());
      }
    }
    // The answer lists what the service unlocked, which need not name our object
    // (it may unlock the collection instead): ask the object itself.
    auto still_locked = read_locked(path, interface);
    if (!still_locked.ok()) return std::move(still_locked).take_error();
    if (still_locked.value()) return no_access_error("object locked");
    return {};
  }

  CredentialStatus ensure_unlocked(SecretItem* item) const {
    return ensure_unlocked(item, secret_item_get_locked(item), kItemInterface);
  }

 private:
  Store(GObjectPtr<GDBusConnection> bus, GMainContextPtr signals, GObjectPtr<SecretService> service,
        std::string owner)
      : bus_(std::move(bus)), signals_(std::move(signals)), service_(std::move(service)), owner_(std::move(owner)) {}

  // The unique name of the daemon that owns the service's name. With `start`,
  // when nobody does, the bus is asked to start one (a provider that runs
  // without an activation file is only found by asking for the owner first).
  static CredentialResult<std::string> service_owner(GDBusConnection* bus, bool start = true) {
    GErrorOut error;
    GVariantPtr reply(g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "GetNameOwner",
                                                  g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply && start && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      GErrorOut start_error;
      GVariantPtr started(g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "StartServiceByName",
                                                      g_variant_new("(su)", kServiceName, 0u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, start_error.out()));
      if (!started) return from_gerror(start_error.get());
      return service_owner(bus, false);
    }
    if (!reply) return from_gerror(error.get());
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return std::string(owner);
  }

  // Fresh from the service: a proxy's cached property can lag behind an unlock.
  CredentialResult<bool> read_locked(const char* path, const char* interface) const {
    GErrorOut error;
    GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), owner_.c_str(), path,
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, "Locked"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (error) return item_error(error.get());
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    GVariantPtr value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return no_access_error("no result found");
    return static_cast<bool>(g_variant_get_boolean(value.get()));
  }

  GObjectPtr<GDBusConnection> bus_;
  GMainContextPtr signals_;
  GObjectPtr<SecretService> service_;
  std::string owner_;
};

// The client every operation of this process uses. It is opened on first use,
// and again once the service it was made with has gone.
class SharedStore {
 public:
  struct Lease {
    std::shared_ptr<const Store> store;
    bool fresh;  // opened for this operation
  };

  CredentialResult<Lease> acquire() {
    std::lock_guard lock(mutex_);
    if (current_ && !current_->owner_left()) return Lease{current_, false};
    current_.reset();
    // Opened under the lock, so threads that meet a stale client together share one new session.
    auto opened = Store::open();
    if (!opened.ok()) return std::move(opened).take_error();
    current_ = std::move(opened).value();
    return Lease{current_, true};
  }

  // Drops `stale` unless another thread has already replaced it.
  void forget(const Store& stale) {
    std::shared_ptr<const Store> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    if (current_.get() == &stale) dropped = std::move(current_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Store> current_;
};

SharedStore& shared_store() {
  // Never destroyed: threads may still be inside an operation when the process ends.
  static auto* shared = new SharedStore();
  return *shared;
}

// Runs `operation` with the shared client. When it fails at the bus level
// because the client's service has gone since (the daemon or the bus was
// restarted), the client is dropped and the operation runs once more with a
// new one; what a new client meets is the answer.
template <class Operation>
auto with_store(Operation operation) -> decltype(operation(std::declval<const Store&>())) {
  auto lease = shared_store().acquire();
  if (!lease.ok()) return std::move(lease).take_error();
  auto result = operation(*lease.value().store);
  if (result.ok() || result.failure().kind != CredentialErrorKind::PlatformFailure || lease.value().fresh ||
      lease.value().store->still_serving())
    return result;
  shared_store().forget(*lease.value().store);
  auto again = shared_store().acquire();
  if (!again.ok()) return std::move(again).take_error();
  return operation(*again.value().store);
}

CredentialResult<GObjectPtr<SecretItem>> find_existing(const Store& store, const CredentialEntry& entry) {
  auto found = store.find(entry);
  if (!found.ok()) return std::move(found).take_error();
  if (!found.value()) return no_entry_error();
  auto item = std::move(*found.value());
  ZB_TRY(store.ensure_unlocked(item.get()));
  return item;
}

SecretValuePtr text_secret(std::string_view text) {
  // secret_value_new wants a pointer even for an empty secret.
  return SecretValuePtr(secret_value_new(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()),
                                         sa::kContentType));
}

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::create(std::string service, std::string user,
                                                          std::string target) {
  if (auto bad = check_attribute(sa::kService, service)) return std::move(*bad);
  if (auto bad = check_attribute(sa::kUsername, user)) return std::move(*bad);
  if (auto bad = check_attribute(sa::kTarget, target)) return std::move(*bad);
  return CredentialEntry(std::move(service), std::move(user), std::move(target));
}

std::string CredentialEntry::label() const {
  return user_ + "@" + service_ + ":" + target_ + " (" + sa::kLabelTag + build::kVersion + ")";
}

CredentialResult<std::string> CredentialEntry::get_password() const {
  return with_store([&](const Store& store) -> CredentialResult<std::string> {
    auto item = find_existing(store, *this);
    if (!item.ok()) return std::move(item).take_error();

    GErrorOut error;
    if (!secret_item_load_secret_sync(item.value().get(), nullptr, error.out())) return item_error(error.get());
    SecretValuePtr value(secret_item_get_secret(item.value().get()));
    if (!value) return no_access_error("no result found");
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    if (!is_utf8(data, size)) return credential_error(CredentialErrorKind::BadEncoding, "Data is not UTF-8 encoded");
    return std::string(data, size);
  });
}

CredentialStatus CredentialEntry::set_password(std::string_view password) const {
  return with_store([&](const Store& store) -> CredentialStatus {
    auto secret = text_secret(password);

    auto item = find_existing(store, *this);
    if (item.ok()) {
      GErrorOut error;
      if (secret_item_set_secret_sync(item.value().get(), secret.get(), nullptr, error.out())) return {};
      // Deleted under our feet: writing then means creating, as if we had found nothing.
      if (!item_vanished(error.get())) return from_gerror(error.get());
    } else if (!no_entry(item)) {
      return std::move(item).take_error();
    }

    auto collection = store.default_collection_for_writing();
    if (!collection.ok()) return std::move(collection).take_error();
    SecretCollection* target = collection.value().get();
    ZB_TRY(store.ensure_unlocked(target, secret_collection_get_locked(target), kCollectionInterface));

    std::string application = sa::kApplicationTag;
    auto attributes = attribute_table({{sa::kService, &service_},
                                       {sa::kUsername, &user_},
                                       {sa::kTarget, &target_},
                                       {sa::kApplication, &application}});
    // Label and attributes, no schema, so no "xdg:schema" from us. By path rather
    // than secret_item_create_sync, which afterwards loads the new item and so
    // fails a write that worked when another thread deletes the item at once.
    GHashTablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, variant_unref));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label().c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(string_map(attributes.get())));
    GErrorOut error;
    // Replace: two first sign-ins at once then still leave one item, not two that
    // would make every later lookup ambiguous.
    GCharPtr created(secret_service_create_item_dbus_path_sync(store.service(), object_path(target),
                                                               properties.get(), secret.get(),
                                                               SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!created) return error ? from_gerror(error.get()) : no_access_error("no result found");
    return {};
  });
}

CredentialStatus CredentialEntry::delete_credential() const {
  return with_store([&](const Store& store) -> CredentialStatus {
    auto item = find_existing(store, *this);
    if (!item.ok()) return std::move(item).take_error();
    GErrorOut error;
    if (!secret_item_delete_sync(item.value().get(), nullptr, error.out())) return item_error(error.get());
    return {};
  });
}

Result<CredentialEntry> credential_entry() {
  auto entry = CredentialEntry::create(secret_attributes::kEntryService, secret_attributes::kEntryUser,
                                       secret_attributes::kDefaultTarget);
  if (!entry.ok()) return std::move(entry).take_error();
  return std::move(entry).value();
}

Result<std::optional<std::string>> read_bearer_token() {
  auto entry = credential_entry();
  if (!entry.ok()) return std::move(entry).take_error();
  auto password = entry.value().get_password();
  if (password.ok()) return std::optional<std::string>(std::move(password).value());
  if (no_entry(password)) return std::optional<std::string>();
  return Error(std::move(password).take_error());
}

}  // namespace zb
