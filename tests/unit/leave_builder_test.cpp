// Run under ThreadSanitizer: a leaving against the refresh loops it ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/builder/leave_builder.h"
#include "shell/app_core.h"

namespace zb {
namespace {

// This is the builder origin most cases compare the current address against.
constexpr char kOrigin[] = "https://builder.example";

// Fakes the window ports for leave_builder_with and records each script run and each navigation in
// the order it was sent.
struct Leaving {
  RefreshLoop state;
  bool has_window = true;
  std::optional<std::string> address;  // none: unreadable
  std::string origin = kOrigin;
  std::vector<std::string> requests;  // in the order they were sent
  // A main window with no page behind it, which is enough because the ports only pass it along.
  WebviewWindow window{std::make_shared<WindowCore>("main")};

  // Each port reads the fields above at call time, so a test may change them between calls.
  LeaveBuilderPorts ports() {
    return LeaveBuilderPorts{
        .main_window = [this]() -> std::optional<WebviewWindow> {
          if (!has_window) return std::nullopt;
          return window;
        },
        .current_url = [this](const WebviewWindow&) -> Result<Url> {
          // Simulates a window whose address cannot be read.
          if (!address) return make_error("the event loop has ended");
          return parse_reported_url(*address);
        },
        .builder_origin = [this] { return origin; },
        .run_page_script =
            [this](const WebviewWindow&, std::string script) -> Status {
              requests.push_back("script:" + script);
              return make_error("refused");  // a refusal must not stop the navigation
            },
        .navigate =
            [this](const WebviewWindow&, const Url& url) -> Status {
              requests.push_back("navigate:" + url.str());
              return {};
            },
    };
  }
};

TEST(RemovalScript, IsExactlyTheGuardedRemoveItem) {
  EXPECT_EQ(removal_script(), "try { localStorage.removeItem(\"corvane.bearer_token\"); } catch (e) {}");
}

TEST(LeaveBuilder, RemovesTheJwtOnlyOnTheBuilderAndNavigatesUnlessOnTheStartPage) {
  const std::string remove = "script:" + removal_script();
  const std::string home = "navigate:zunder://localhost/";
  struct Case {
    std::optional<std::string> address;
    std::string origin;
    std::vector<std::string> requests;
  } cases[] = {
      {"https://builder.example/#token=jwt", kOrigin, {remove, home}},
      {"https://builder.example:443/editor", "https://builder.example/app", {remove, home}},
      {"https://builder.example/#/search?q=100%", kOrigin, {remove, home}},
      {"zunder://localhost/index.html#100%", kOrigin, {}},
      {"zunder://localhost/", kOrigin, {}},
      {"zunder://localhost/index.html", kOrigin, {}},
      {"https://elsewhere.example/", kOrigin, {home}},
      {"http://builder.example/", kOrigin, {home}},
      {std::nullopt, kOrigin, {home}},
      {"https://builder.example/", "not an address", {home}},
      {"zunder://localhost/", "not an address", {}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the address and origin of the current case.
    SCOPED_TRACE(c.address.value_or("(unreadable)") + " / " + c.origin);
    Leaving leaving;
    leaving.address = c.address;
    leaving.origin = c.origin;
    // Each case starts from a fresh Leaving, so the recorded requests belong to this call only.
    leave_builder_with(leaving.ports(), leaving.state);
    EXPECT_EQ(leaving.requests, c.requests);
  }
}

// Sets the running flag and every opening's flag even though no window exists, and empties the
// state afterwards.
TEST(LeaveBuilder, TakesAndSetsTheCurrentFlagAndThoseOfOpeningsUnderWayEvenWithoutAWindow) {
  Leaving leaving;
  leaving.has_window = false;
  const StopFlag running, opening, other_opening;
  leaving.state.stop = running;
  leaving.state.openings = {opening, other_opening};
  leave_builder_with(leaving.ports(), leaving.state);
  EXPECT_TRUE(running.is_set());
  EXPECT_TRUE(opening.is_set());
  EXPECT_TRUE(other_opening.is_set());
  // The current flag is taken out of the state, not just set.
  EXPECT_FALSE(leaving.state.stop);
  EXPECT_TRUE(leaving.state.openings.empty());
  EXPECT_TRUE(leaving.requests.empty());

  // A second sign-out finds nothing to stop and still does the window part.
  leaving.has_window = true;
  leaving.address = "https://builder.example/";
  leave_builder_with(leaving.ports(), leaving.state);
  EXPECT_FALSE(leaving.state.stop);
  EXPECT_EQ(leaving.requests.size(), 2u);
}

}  // namespace
}  // namespace zb
