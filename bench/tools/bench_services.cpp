// The identity service and hosted-builder page for the idle figure, on
// 127.0.0.1 with ports the kernel picks. Prints one JSON line with both
// origins and a bearer token the service accepts, then serves until standard
// input closes. GET /bench/counts on the identity origin tells how many JWTs
// were asked for and how many the builder page received by message.

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "fake_identity.h"

int main() {
  zb::test::FakeIdentityService identity;
  zb::test::FakeBuilderPage builder;
  const std::string bearer = identity.issue_bearer_token();

  identity.server().on("GET", "/bench/counts", [&](const httplib::Request&, httplib::Response& res) {
    size_t messages = 0;
    for (const auto& report : builder.reports()) messages += report.value("kind", "") == "message";
    const nlohmann::json counts{{"jwt_requests", identity.server().requests_to("/api/auth/token").size()},
                                {"messages", messages}};
    res.set_content(counts.dump(), "application/json");
  });

  std::cout << nlohmann::json{{"identity", identity.origin()}, {"builder", builder.origin()}, {"bearer", bearer}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {}
  return 0;
}
