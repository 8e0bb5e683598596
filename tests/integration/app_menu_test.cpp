// Run under ThreadSanitizer: the menu's sign-out thread.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <typeindex>

#include "app/account/sign_out.h"
#include "app/app_menu.h"
#include "context/build_app_context.h"
#include "oauth/credential_store.h"
#include "shell/app_core.h"
#include "shell/deep_link.h"
#include "shell/main_thread.h"
#include "shell/menu.h"
#include "shell/shell.h"
#include "shell/webview_window.h"
#include "shell/worker_pool.h"
#include "support/desktop_tools.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// The GList from gtk_container_get_children is freed here, but the widgets in the vector still
// belong to the container.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// A window "main" with the layout the shell gives it, without a webview:
// enough to see what the menu facility renders.
class AppMenu : public ::testing::Test {
 protected:
  // The current thread is marked as the main one before GTK starts; without a display every test
  // in the suite stops at this assertion.
  static void SetUpTestSuite() {
    mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  }
  // Each test gets a fresh core with a SignOutCount in its type-indexed state and a toplevel
  // "main" whose vertical box is where the menu bar is expected to go.
  void SetUp() override {
    app_ = std::make_unique<AppHandle>(std::make_shared<AppCore>());
    app_->core()->state[std::type_index(typeid(SignOutCount))] = std::make_shared<SignOutCount>();
    window_ = std::make_shared<WindowCore>("main");
    window_->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window_->window), GTK_WIDGET(window_->box));
    app_->core()->windows["main"] = window_;
  }
  // Destroying the toplevel also destroys its box and any menu bar packed into it.
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window_->window)); }

  std::unique_ptr<AppHandle> app_;
  std::shared_ptr<WindowCore> window_;
};

// The model holds one enabled Account submenu whose three items are Sign out, a separator and
// Quit, in that order.
TEST_F(AppMenu, HoldsAccountWithSignOutSeparatorAndQuit) {
  ASSERT_TRUE(build_app_menu(*app_).ok());
  const auto& menu = app_->core()->app_menu;
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->items.size(), 1u);
  const auto& account = menu->items[0];
  EXPECT_EQ(account.kind, MenuItem::Kind::Submenu);
  EXPECT_EQ(account.text, "Account");
  EXPECT_TRUE(account.enabled);
  ASSERT_EQ(account.items.size(), 3u);
  EXPECT_EQ(account.items[0].kind, MenuItem::Kind::Text);
  EXPECT_EQ(account.items[0].id, "sign-out");
  EXPECT_EQ(account.items[0].text, "Sign out");
  EXPECT_TRUE(account.items[0].enabled);
  EXPECT_FALSE(account.items[0].accelerator.has_value());
  EXPECT_EQ(account.items[1].kind, MenuItem::Kind::Separator);
  EXPECT_EQ(account.items[2].kind, MenuItem::Kind::Quit);
  // Ids the facility gave the elements without one of the program's own are all different.
  EXPECT_NE(account.id, account.items[1].id);
  EXPECT_NE(account.items[1].id, account.items[2].id);
}

// In the GTK widgets only Sign out and the separator appear under Account; the Quit item of the
// model is not among the submenu's children.
TEST_F(AppMenu, GtkShowsAccountAboveTheContentWithSignOutAndASeparatorOnly) {
  ASSERT_TRUE(build_app_menu(*app_).ok());
  ASSERT_NE(window_->menu_bar, nullptr);
  auto box = children_of(GTK_WIDGET(window_->box));
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(box[0], window_->menu_bar) << "the menu bar is the first thing in the window";

  auto entries = children_of(window_->menu_bar);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entries[0])), "Account");
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entries[0]));
  ASSERT_NE(submenu, nullptr);
  auto items = children_of(submenu);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Sign out");
  EXPECT_TRUE(gtk_widget_get_sensitive(items[0]));
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
}

// Only the exact id "sign-out" counts; a different case, padding spaces, an underscore, a cut-off
// id, the empty id and a facility-style id are all ignored.
TEST_F(AppMenu, OnlyTheExactSignOutIdStartsASignOut) {
  // Nothing stored, so a sign-out only announces itself.
  test::TestHttpServer identity;
  // The identity URL points at the local server, so any request a sign-out made would be recorded
  // there.
  test::ScopedEnv identity_url("CORVANE_IDENTITY_URL");
  identity_url.set(identity.origin());
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  (void)entry.value().delete_credential();

  std::atomic<int> sign_outs{0};
  app_->listen("signed-out", [&](const Event&) { sign_outs.fetch_add(1); });
  struct Case {
    const char* id;
    bool signs_out;
  } cases[] = {
      {"Sign-out", false}, {"sign-out ", false}, {" sign-out", false}, {"sign_out", false},
      {"sign-ou", false},  {"", false},          {"zb-menu-1", false}, {"sign-out", true},
  };
  // Across these eight cases expected ends at 1.
  int expected = 0;
  for (const auto& c : cases) {
    on_menu_event(*app_, MenuEvent{c.id});
    expected += c.signs_out ? 1 : 0;
  }
  // This waits up to 20 s for the one expected signed-out event; the pause after it gives any
  // unexpected extra event time to arrive.
  EXPECT_TRUE(test::wait_until([&] { return sign_outs.load() >= expected; }, 20s));
  // Time for a sign-out that should not have started to show up as well.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sign_outs.load(), expected);
  // With no token stored, the sign-out makes no request to the identity service.
  EXPECT_TRUE(identity.requests().empty());
}

TEST_F(AppMenu, ActivatingSignOutSignsOutOnAThreadOfItsOwn) {
  test::TestHttpServer identity;
  identity.reply("POST", "/api/auth/sign-out", 204, "");
  test::ScopedEnv identity_url("CORVANE_IDENTITY_URL");
  identity_url.set(identity.origin());
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().set_password("bearer-menu").ok());

  ASSERT_TRUE(build_app_menu(*app_).ok());
  // Without this handler, activating the GTK item would not reach on_menu_event.
  app_->on_menu_event(on_menu_event);
  auto emitted_on = std::make_shared<std::promise<std::thread::id>>();
  auto emitted = emitted_on->get_future();
  // A promise can be set only once, so the flag keeps a second signed-out event from calling
  // set_value again.
  std::atomic<bool> once{false};
  app_->listen("signed-out", [emitted_on, &once](const Event&) {
    if (!once.exchange(true)) emitted_on->set_value(std::this_thread::get_id());
  });

  auto entries = children_of(window_->menu_bar);
  auto items = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(entries[0])));
  // Activation runs here on the test thread, the same thread that was marked main.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));

  ASSERT_EQ(emitted.wait_for(20s), std::future_status::ready);
  // The listener recorded the thread that emitted the event, which must differ from the test
  // thread.
  EXPECT_NE(emitted.get(), std::this_thread::get_id()) << "the sign-out ran on the main thread";
  // After sign-out the stored token is gone, and the server got the bearer token that had been
  // stored.
  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), std::nullopt);
  ASSERT_TRUE(identity.wait_for("/api/auth/sign-out", 1, 10s));
  EXPECT_EQ(identity.requests_to("/api/auth/sign-out")[0].headers.find("authorization")->second,
            "Bearer bearer-menu");
}

// The shell ends the process when the set-up routine fails, after window
// "main" exists.
TEST(ShellSetup, AFailingSetupRoutineIsFatalWithItsText) {
  // The process has threads by now (GLib's, the earlier tests' servers): the
  // child starts afresh instead of going on after the fork, which
  // ThreadSanitizer refuses.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must die by SIGABRT with this text on stderr.
  EXPECT_EXIT(
      {
        Shell shell;
        shell.setup([](const AppHandle& app) -> Status {
          // Returning a different error when "main" is missing means the expected text shows the
          // routine ran only after that window existed.
          if (!app.get_window_by_label("main")) return make_error("no window yet");
          return make_error("the menu could not be attached");
        });
        shell.run(build_app_context(AssetTable{}));
      },
      ::testing::KilledBySignal(SIGABRT),
      "Failed to setup app: error encountered during setup hook: the menu could not be attached");
}

}  // namespace
}  // namespace zb
