/*
 * Shows a Secret Service prompt and blocks the calling thread until the owning service answers it
 * or loses its bus name. A private GMainContext is pushed as thread-default first, so both signal
 * subscriptions made afterwards deliver their callbacks only to it. The callbacks set flags in a
 * PromptWait on the stack, and the loop in run_unlock_prompt iterates the private context until
 * one flag is set. Objects are destroyed in reverse order: the subscriptions end before the
 * context is drained, popped and released.
 */
#include "oauth/unlock_prompt.h"

#include "base/glib_ptr.h"

namespace zb {
namespace {

// A main context of our own for the calling thread while it waits for a
// signal, so waiting never runs anybody else's sources.
class PrivateContext {
 public:
  // Pushing here, before any SignalSubscription exists, is what routes their callbacks to this
  // context.
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  // The non-blocking drain loop runs until no source is ready.
  ~PrivateContext() {
    // Signals that arrived after their subscription ended are still queued here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// A signal subscription, delivered to the thread-default context at creation.
class SignalSubscription {
 public:
  // GDBus ties the callback to the thread-default context current at subscription time, so this
  // must be constructed while PrivateContext is pushed.
  SignalSubscription(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                     const char* path, const char* arg0, GDBusSignalCallback callback, gpointer data)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr)) {}
  ~SignalSubscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

struct PromptWait {
  bool completed = false;
  bool dismissed = false;
  bool service_left = false;

  // A Completed signal carries (dismissed, result); only the boolean is used.
  static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    // A signal with another signature is ignored and the wait goes on.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    // Passing nullptr for the variant skips extracting the result.
    g_variant_get(parameters, "(bv)", &dismissed, nullptr);
    wait->completed = true;
    wait->dismissed = dismissed;
  }

  // NameOwnerChanged carries (name, old owner, new owner); an empty new owner means the name is
  // gone.
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    // If the parameters are not (sss), new_owner stays empty and the wait ends as if the service
    // had left.
    const char* new_owner = "";
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
      g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (*new_owner == '\0') static_cast<PromptWait*>(data)->service_left = true;
  }
};

}  // namespace

PromptEnd run_unlock_prompt(GDBusConnection* bus, const char* owner, const char* prompt_path, GError** error) {
  PrivateContext context;
  PromptWait wait;
  // Only the service itself may answer, and its leaving the bus ends the wait.
  SignalSubscription completed(bus, owner, "org.freedesktop.Secret.Prompt", "Completed", prompt_path, nullptr,
                               &PromptWait::on_completed, &wait);
  // arg0 filtering on `owner` limits this to changes of that one name.
  SignalSubscription left(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", owner, &PromptWait::on_owner_changed, &wait);
  // The prompt's single string argument is sent empty; the reply's contents are not used, only
  // whether the call succeeded.
  GVariantPtr shown(g_dbus_connection_call_sync(bus, owner, prompt_path, "org.freedesktop.Secret.Prompt", "Prompt",
                                                g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, error));
  if (!shown) return PromptEnd::NotShown;
  while (!wait.completed && !wait.service_left) g_main_context_iteration(context.get(), TRUE);
  // Completed is checked first, so if both signals were handled in the same iteration the answer
  // wins over ServiceLeft.
  if (!wait.completed) return PromptEnd::ServiceLeft;
  return wait.dismissed ? PromptEnd::Dismissed : PromptEnd::Completed;
}

}  // namespace zb
