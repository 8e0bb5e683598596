/*
 * Checks that status_text gives the number, one blank and the reason phrase from reason_phrase.
 * Codes without a phrase get the number followed by "<unknown status code>".
 */
#include "oauth/http_status.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(HttpStatus, TextIsNumberBlankAndPhrase) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      // The registry's wording before RFC 9110 renamed these.
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {422, "422 Unprocessable Entity"},
      {418, "418 I'm a teapot"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {511, "511 Network Authentication Required"},
  };
  // These cases include codes that use the older registry wording as well as 418.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(HttpStatus, NumbersWithoutAPhrase) {
  // Unassigned codes and numbers outside 100-599 both have no phrase, for example 306 and 1000.
  for (long status : {0L, 199L, 299L, 306L, 419L, 420L, 509L, 599L, 999L, 1000L}) {
    EXPECT_FALSE(reason_phrase(status).has_value()) << status;
    EXPECT_EQ(status_text(status), std::to_string(status) + " <unknown status code>");
  }
}

}  // namespace
}  // namespace zb
