/*
 * Talks to the Secret Service on the process's session bus. Reads, searches, deletes and unlocks
 * go through raw GDBus calls built on the shared call() and property() helpers, while creating
 * items and locking collections go through libsecret. Each helper reports problems with
 * ADD_FAILURE and returns an empty value instead of throwing. Reading a secret or unlocking opens
 * a "plain" transfer session and closes it again right away.
 */
#include "support/keyring_fixture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>

#include "base/glib_ptr.h"

namespace zb::test {
namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";

struct SecretValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

GDBusConnection* session_bus() {
  GErrorOut error;
  // g_bus_get_sync hands out the process's shared connection; keep our reference.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) ADD_FAILURE() << "no session bus: " << error.message();
  return bus;
}

GVariantPtr call(const char* path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type) {
  GErrorOut error;
  // Passing a reply type makes GDBus reject a reply of the wrong shape, so a non-null reply always
  // has the expected signature. A -1 timeout means the default.
  GVariantPtr reply(g_dbus_connection_call_sync(session_bus(), kBusName, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, error.out()));
  if (!reply) ADD_FAILURE() << method << " on " << path << ": " << error.message();
  return reply;
}

GVariantPtr property(const std::string& path, const char* interface, const char* name) {
  GVariantPtr reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // The "v" format hands back a new reference to the inner value, which the returned pointer then
  // owns.
  g_variant_get(reply.get(), "(v)", &value);
  return GVariantPtr(value);
}

GVariant* string_map(const Attributes& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  // The result is floating and is taken over by the "@a{ss}" slot of the g_variant_new that
  // receives it.
  return g_variant_builder_end(&builder);
}

std::string plain_session() {
  GVariantPtr reply = call(kServicePath, kServiceInterface, "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!reply) return {};
  const char* session = nullptr;
  // The nullptr skips the output variant. The borrowed path is copied into the returned string
  // while the reply is still alive.
  g_variant_get(reply.get(), "(v&o)", nullptr, &session);
  return session;
}

GObjectPtr<SecretCollection> collection_object(const std::string& alias) {
  GErrorOut error;
  auto service = GObjectPtr<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
  if (!service) {
    ADD_FAILURE() << "no Secret Service: " << error.message();
    return {};
  }
  auto collection = GObjectPtr<SecretCollection>::adopt(
      secret_collection_for_alias_sync(service.get(), alias.c_str(), SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (!collection) ADD_FAILURE() << "no collection for alias " << alias << ": " << error.message();
  return collection;
}

}  // namespace

std::string collection_for_alias(const std::string& alias) {
  GVariantPtr reply = call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", alias.c_str()), "(o)");
  if (!reply) return {};
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  // The service answers "/" when the alias names no collection.
  return std::string_view(path) == "/" ? std::string() : std::string(path);
}

std::vector<KeyringItem> find_items(const Attributes& attributes) {
  GVariantPtr reply = call(kServicePath, kServiceInterface, "SearchItems",
                           g_variant_new("(@a{ss})", string_map(attributes)), "(aoao)");
  std::vector<KeyringItem> items;
  if (!reply) return items;
  GVariantPtr unlocked(g_variant_get_child_value(reply.get(), 0));
  GVariantPtr locked(g_variant_get_child_value(reply.get(), 1));
  // SearchItems splits its matches into unlocked and locked lists, and both are walked so locked
  // items are returned too.
  for (GVariant* list : {unlocked.get(), locked.get()}) {
    gsize count = 0;
    std::unique_ptr<const gchar*, GFreeDeleter> paths(g_variant_get_objv(list, &count));
    for (gsize i = 0; i < count; ++i) {
      KeyringItem item;
      item.path = paths.get()[i];
      // The collection is everything before the last slash. For example, ".../collection/login/7"
      // gives ".../collection/login".
      item.collection = item.path.substr(0, item.path.rfind('/'));
      if (GVariantPtr label = property(item.path, "org.freedesktop.Secret.Item", "Label"))
        item.label = g_variant_get_string(label.get(), nullptr);
      if (GVariantPtr map = property(item.path, "org.freedesktop.Secret.Item", "Attributes")) {
        GVariantIter iter;
        g_variant_iter_init(&iter, map.get());
        const char* name = nullptr;
        const char* value = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) item.attributes[name] = value;
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

KeyringSecret read_secret(const std::string& item_path) {
  std::string session = plain_session();
  GVariantPtr reply = call(item_path.c_str(), "org.freedesktop.Secret.Item", "GetSecret",
                           g_variant_new("(o)", session.c_str()), "((oayays))");
  // The session is closed whether or not GetSecret succeeded, so this call does not leave a
  // session behind for open_transfer_sessions to count.
  call(session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, "()");
  if (!reply) return {};
  GVariantPtr secret(g_variant_get_child_value(reply.get(), 0));
  // In the (oayays) secret struct, child 2 is the value bytes and child 3 the content type.
  GVariantPtr value(g_variant_get_child_value(secret.get(), 2));
  GVariantPtr content_type(g_variant_get_child_value(secret.get(), 3));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_variant_get_fixed_array(value.get(), &size, 1));
  // An empty byte array can come back as a null pointer, hence the fallback to "".
  return {std::string(data ? data : "", size), g_variant_get_string(content_type.get(), nullptr)};
}

std::string plant_item(const std::string& alias, const Attributes& attributes, const std::string& label,
                       std::string_view secret, const std::string& content_type) {
  auto collection = collection_object(alias);
  if (!collection) return {};
  GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes)
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  std::unique_ptr<SecretValue, SecretValueDeleter> value(secret_value_new(
      secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), content_type.c_str()));
  GErrorOut error;
  // A null schema stores exactly the given attributes. Without the replace flag, an existing item
  // with equal attributes is kept beside the new one.
  auto item = GObjectPtr<SecretItem>::adopt(secret_item_create_sync(
      collection.get(), nullptr, table.get(), label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
  if (!item) {
    ADD_FAILURE() << "planting an item in " << alias << ": " << error.message();
    return {};
  }
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
}

void delete_items(const Attributes& attributes) {
  for (const auto& item : find_items(attributes))
    call(item.path.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)");
}

size_t open_transfer_sessions() {
  // gnome-keyring keeps each session as a child object of this path.
  GVariantPtr reply = call("/org/freedesktop/secrets/session", "org.freedesktop.DBus.Introspectable", "Introspect",
                           nullptr, "(s)");
  if (!reply) return 0;
  const char* xml = nullptr;
  g_variant_get(reply.get(), "(&s)", &xml);
  GErrorOut error;
  std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter> node(g_dbus_node_info_new_for_xml(xml, error.out()));
  if (!node) {
    ADD_FAILURE() << "unreadable introspection: " << error.message();
    return 0;
  }
  size_t count = 0;
  // The introspection node array ends in a null entry and is itself null when there are no
  // children, which gives 0.
  for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) ++count;
  return count;
}

void lock_collection(const std::string& alias) {
  auto collection = collection_object(alias);
  if (!collection) return;
  // A one-element list is built on the stack. Zero-initialisation leaves next and prev null.
  GList objects{};
  objects.data = collection.get();
  GErrorOut error;
  // The return value is the number of objects locked; anything but 1 counts as a failure.
  if (secret_service_lock_sync(secret_collection_get_service(collection.get()), &objects, nullptr, nullptr, error.out()) != 1)
    ADD_FAILURE() << "locking " << alias << ": " << error.message();
}

bool collection_locked(const std::string& alias) {
  GVariantPtr locked = property(collection_for_alias(alias), "org.freedesktop.Secret.Collection", "Locked");
  // False also when the property could not be read, for example when the alias names no
  // collection.
  return locked && g_variant_get_boolean(locked.get());
}

void unlock_collection(const std::string& alias) {
  // An already unlocked collection is left alone, so no session is opened.
  if (!collection_locked(alias)) return;
  std::string session = plain_session();
  std::string_view password = kKeyringPassword;
  // The master secret is a (session, parameters, value, content type) struct: empty parameters, as
  // the plain session needs none, and the password as bytes.
  GVariant* master = g_variant_new(
      "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
       g_variant_new("(o@(oayays))", collection_for_alias(alias).c_str(), master), "()");
  call(session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, "()");
}

}  // namespace zb::test
