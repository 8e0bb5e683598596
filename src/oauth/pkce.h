#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zb {

// RFC 4648 section 5 base64url without '=' padding: always 43 characters.
std::string base64url_32(std::span<const uint8_t, 32> bytes);

// RFC 7636 S256: base64url_32 of the SHA-256 of the verifier's bytes.
std::string s256_challenge(std::string_view verifier);

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case).
std::string percent_encode(std::string_view text);

// The identity service's authorisation page for one browser sign-in:
// origin + "/native/authorize", then response_type, code_challenge,
// code_challenge_method, state, redirect_uri and, when given (also when
// empty), provider.
std::string authorize_address(std::string_view identity_origin, std::string_view challenge,
                              std::string_view state, const std::optional<std::string>& provider);

// The values a browser sign-in starts with. The verifier and the state come
// from two separate draws, so neither can be derived from the other.
struct SignInSecrets {
  std::string verifier;
  std::string challenge;
  std::string state;
};

using RandomBytes32 = std::function<std::array<uint8_t, 32>()>;

SignInSecrets new_sign_in_secrets(const RandomBytes32& random);
// Over the operating system's CSPRNG.
SignInSecrets new_sign_in_secrets();

}  // namespace zb
