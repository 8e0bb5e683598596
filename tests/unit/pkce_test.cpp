// Run under ThreadSanitizer: the random source's first use from several threads at once.

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/glib_ptr.h"
#include "oauth/callback_address.h"
#include "oauth/pkce.h"
#include "oauth/random_source.h"

namespace zb {
namespace {

// Fills 32 consecutive byte values from `first`, wrapping at 256 through the `uint8_t` cast. For
// example, 0xe0 gives 0xe0 up to 0xff.
std::array<uint8_t, 32> bytes_from(uint8_t first) {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// 32 bytes make 256 bits, which base64url without padding writes as 43 characters (42 full groups
// of six bits plus one partial group). Only length and alphabet are checked, not content.
bool is_base64url_43(const std::string& text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isalnum(c) || c == '-' || c == '_';
         });
}

TEST(Base64Url, EncodesThirtyTwoBytesAsFortyThreeCharacters) {
  struct Case {
    std::array<uint8_t, 32> in;
    const char* out;
  } cases[] = {
      {{}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {bytes_from(0), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
      // The top of the byte range uses both URL-safe characters.
      {bytes_from(0xe0), "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_32(c.in), c.out);
  std::array<uint8_t, 32> all_ones;
  all_ones.fill(0xff);
  // All bits are one: each of the 42 full six-bit groups is 63, which maps to '_'. The last 4
  // bits, padded with two zero bits, give 111100, which is 60 and maps to '8'.
  EXPECT_EQ(base64url_32(all_ones), std::string(42, '_') + "8");
}

TEST(Base64Url, AgreesWithGlibBase64ForRandomInput) {
  for (int round = 0; round < 200; ++round) {
    // glib's standard base64 is turned into base64url by swapping '+' and '/' for '-' and '_' and
    // dropping the '=' padding.
    const auto bytes = random_bytes_32();
    std::string expected = take_string(g_base64_encode(bytes.data(), bytes.size()));
    std::replace(expected.begin(), expected.end(), '+', '-');
    std::replace(expected.begin(), expected.end(), '/', '_');
    // `find_last_not_of` finds the last non-'=' character; erasing from one past it removes the
    // single '=' that 32 input bytes produce.
    expected.erase(expected.find_last_not_of('=') + 1);
    ASSERT_EQ(base64url_32(bytes), expected);
  }
}

TEST(S256Challenge, MatchesRfc7636AppendixB) {
  // A known verifier and challenge pair, plus the empty input, pin the SHA-256-then-base64url
  // result exactly.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(s256_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // Every byte outside letters, digits and "-._~" becomes %XX in uppercase hex. UTF-8 is encoded
  // byte by byte (é becomes two escapes), and NUL and 0xff are handled as plain bytes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"é", "%C3%A9"},
      {"%+&=?#/:", "%25%2B%26%3D%3F%23%2F%3A"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {std::string(kRedirectUri), "app.corvane.builder%3A%2F%2Fauth%2Fcallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(AuthorizeAddress, PutsTheParametersInOrderAndEncodesThem) {
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string state = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The parameters are fixed in this order. Only `redirect_uri` needs escaping, because the
  // challenge and state are already URL-safe.
  const std::string query =
      "response_type=code&code_challenge=" + challenge +
      "&code_challenge_method=S256&state=" + state +
      "&redirect_uri=app.corvane.builder%3A%2F%2Fauth%2Fcallback";
  struct Case {
    std::string origin;
    std::optional<std::string> provider;
    std::string expected;
  } cases[] = {
      {"https://id.test", std::nullopt, "https://id.test/native/authorize?" + query},
      {"https://id.test", "github2", "https://id.test/native/authorize?" + query + "&provider=github2"},
      {"https://id.test", "", "https://id.test/native/authorize?" + query + "&provider="},
      {"https://id.test", "a é", "https://id.test/native/authorize?" + query + "&provider=a%20%C3%A9"},
      // An origin override with a query keeps the path glued to it.
      {"http://127.0.0.1:9/x?tenant=1", std::nullopt,
       "http://127.0.0.1:9/x?tenant=1/native/authorize&" + query},
  };
  // The provider goes last whenever it is present, even when empty ("&provider="). The path is
  // joined onto the origin text unchanged, and the query starts with '&' when the origin already
  // holds a '?'.
  for (const auto& c : cases)
    EXPECT_EQ(authorize_address(c.origin, challenge, state, c.provider), c.expected) << c.origin;
}

TEST(SignInSecrets, VerifierAndStateComeFromSeparateDraws) {
  uint8_t next = 0;
  // The draw returns `bytes_from(0)` on the first call and `bytes_from(0xe0)` on every later one,
  // so verifier and state differ only if they come from two separate calls.
  const auto secrets = new_sign_in_secrets([&next] {
    auto bytes = bytes_from(next);
    next = 0xe0;
    return bytes;
  });
  EXPECT_EQ(secrets.verifier, base64url_32(bytes_from(0)));
  EXPECT_EQ(secrets.state, base64url_32(bytes_from(0xe0)));
  EXPECT_EQ(secrets.challenge, s256_challenge(secrets.verifier));

  // The default overload draws from the OS random source, so only the form and internal
  // consistency of its results can be checked.
  const auto real = new_sign_in_secrets();
  EXPECT_TRUE(is_base64url_43(real.verifier)) << real.verifier;
  EXPECT_TRUE(is_base64url_43(real.challenge)) << real.challenge;
  EXPECT_TRUE(is_base64url_43(real.state)) << real.state;
  EXPECT_NE(real.verifier, real.state);
  EXPECT_EQ(real.challenge, s256_challenge(real.verifier));
}

// A random source that answers each read with the next scripted step: a byte
// count to deliver (filled with a running counter) or -1 with an errno.
struct ScriptedSource {
  struct Step {
    ssize_t count;
    int error;
  };
  std::deque<Step> steps;
  uint8_t counter = 0;
  std::vector<size_t> requested;

  RandomRead reader() {
    // The reader records each requested length and writes at most min(count, length) bytes from
    // the running counter. It still returns the scripted count, so a step can report more bytes
    // than were asked for.
    return [this](uint8_t* buffer, size_t length) -> ssize_t {
      requested.push_back(length);
      const Step step = steps.front();
      steps.pop_front();
      // Like `read`, the reader sets `errno` before returning -1.
      if (step.count < 0) {
        errno = step.error;
        return -1;
      }
      for (ssize_t i = 0; i < step.count && static_cast<size_t>(i) < length; ++i) buffer[i] = ++counter;
      return step.count;
    };
  }
};

TEST(RandomSource, FillsAcrossShortReadsAndInterruptions) {
  // The steps deliver 5 bytes, an EINTR, 20 bytes, another EINTR, and then 7 bytes, which totals
  // 32.
  ScriptedSource source{{{5, 0}, {-1, EINTR}, {20, 0}, {-1, EINTR}, {7, 0}}};
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(fill_from_random_source(out, source.reader()));
  // The request shrinks as bytes arrive: 32; then 27 after 5 bytes; 27 again after the
  // interruption; 7 after 20 more; and 7 again after the second interruption.
  EXPECT_EQ(source.requested, (std::vector<size_t>{32, 27, 27, 7, 7}));
  // The counter runs from 1 to 32 across the reads, so `out[i] == i + 1` shows every read landed
  // at the right offset.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(static_cast<size_t>(out[i]), i + 1);
}

TEST(RandomSource, RejectsErrorsEmptyAndOversizedReads) {
  // EIO fails at once, and EAGAIN is not retried the way EINTR is. A zero-byte read is an error
  // rather than a reason to loop, and 3 bytes when only 2 remain is rejected. OS errors carry
  // their strerror text and errno number.
  struct Case {
    std::deque<ScriptedSource::Step> steps;
    const char* message;
  } cases[] = {
      {{{-1, EIO}}, "Input/output error (os error 5)"},
      {{{10, 0}, {-1, EAGAIN}}, "Resource temporarily unavailable (os error 11)"},
      {{{0, 0}}, "the random source returned no bytes"},
      {{{30, 0}, {3, 0}}, "the random source returned more bytes than requested"},
  };
  for (auto& c : cases) {
    ScriptedSource source{c.steps};
    std::array<uint8_t, 32> out{};
    auto filled = fill_from_random_source(out, source.reader());
    ASSERT_FALSE(filled) << c.message;
    EXPECT_EQ(filled.error(), c.message);
  }
}

TEST(RandomSourceDeathTest, FailureAbortsWithTheFatalMessage) {
  // The threadsafe style re-runs the test binary in the child, which matters because other tests
  // in this binary start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reader always returns zero bytes, and the regex must match the whole message from its
  // start through the newline.
  EXPECT_DEATH(random_bytes_32_from([](uint8_t*, size_t) -> ssize_t { return 0; }),
               "^oauth: the OS CSPRNG failed: the random source returned no bytes\n");
}

TEST(RandomSource, ConcurrentFirstUseGivesDistinctDraws) {
  constexpr int kThreads = 8;
  std::vector<std::array<uint8_t, 32>> draws(kThreads);
  std::vector<std::thread> threads;
  // Each thread's first draw may race with the others to set up the random source. Eight distinct
  // results show no two threads received the same bytes.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&draws, i] { draws[i] = random_bytes_32(); });
  for (auto& thread : threads) thread.join();
  std::set<std::array<uint8_t, 32>> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace zb
