/*
 * Builds the PKCE values and the authorisation address for a browser sign-in. Two separate 32-byte
 * random draws become the verifier and the state through base64url_32. The challenge is the
 * SHA-256 of the verifier, encoded the same way. authorize_address percent-encodes the challenge,
 * the state, the redirect URI and an optional provider into the query of origin +
 * "/native/authorize".
 */
#include "oauth/pkce.h"

#include <glib.h>

#include <memory>

#include "oauth/callback_address.h"
#include "oauth/random_source.h"

namespace zb {
namespace {

// Lets GChecksumPtr release the checksum with g_checksum_free when it goes out of scope.
struct GChecksumDeleter {
  void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumDeleter>;

// Indexed by a 6-bit value, so every index from 0 to 63 has a character.
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64url_32(std::span<const uint8_t, 32> bytes) {
  std::string out;
  out.reserve(43);
  size_t i = 0;
  // Ten full groups of three bytes give 40 characters. The loop leaves i at 30.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes packed into 24 bits, then read as four 6-bit indexes starting from the top.
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64UrlAlphabet[(group >> 18) & 63];
    out += kBase64UrlAlphabet[(group >> 12) & 63];
    out += kBase64UrlAlphabet[(group >> 6) & 63];
    out += kBase64UrlAlphabet[group & 63];
  }
  // 32 = 10 * 3 + 2: the last two bytes give three characters and no padding.
  const uint32_t tail = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
  // tail holds bytes 30 and 31 in bits 23 to 8. The third character takes the low 4 bits of byte
  // 31 followed by two zero bits, giving 40 + 3 = 43 characters.
  out += kBase64UrlAlphabet[(tail >> 18) & 63];
  out += kBase64UrlAlphabet[(tail >> 12) & 63];
  out += kBase64UrlAlphabet[(tail >> 6) & 63];
  return out;
}

std::string s256_challenge(std::string_view verifier) {
  GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(verifier.data()),
                    static_cast<gssize>(verifier.size()));
  std::array<uint8_t, 32> digest{};
  // length is passed in and out. 32 is exactly the size of a SHA-256 digest, so the whole array is
  // filled.
  gsize length = digest.size();
  g_checksum_get_digest(checksum.get(), digest.data(), &length);
  return base64url_32(digest);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The RFC 3986 unreserved set. Every other byte is escaped on its own, so a space becomes %20
    // and the UTF-8 bytes C3 A9 become %C3%A9.
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // High nibble first: byte 0x2F gives '2' and then 'F'.
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string authorize_address(std::string_view identity_origin, std::string_view challenge,
                              std::string_view state, const std::optional<std::string>& provider) {
  std::string address(identity_origin);
  address += "/native/authorize";
  // An overridden origin may already carry a query; the parameters then extend it.
  address += address.find('?') == std::string::npos ? '?' : '&';
  address += "response_type=code&code_challenge=";
  address += percent_encode(challenge);
  address += "&code_challenge_method=S256&state=";
  address += percent_encode(state);
  address += "&redirect_uri=";
  address += percent_encode(kRedirectUri);
  // An empty provider is still appended, as "&provider=".
  if (provider) {
    address += "&provider=";
    address += percent_encode(*provider);
  }
  return address;
}

SignInSecrets new_sign_in_secrets(const RandomBytes32& random) {
  SignInSecrets secrets;
  // The verifier is always 43 characters, taken from the first draw. The challenge is derived from
  // those characters, not from the raw bytes.
  secrets.verifier = base64url_32(random());
  secrets.challenge = s256_challenge(secrets.verifier);
  secrets.state = base64url_32(random());
  return secrets;
}

// Uses random_bytes_32, which aborts the process if the OS source fails.
SignInSecrets new_sign_in_secrets() { return new_sign_in_secrets(random_bytes_32); }

}  // namespace zb
