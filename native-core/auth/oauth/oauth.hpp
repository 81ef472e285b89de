// The browser sign-in attempt: its random state and PKCE code verifier, the
// authorize URL of the sign-in web page, and the checks that turn a callback
// URL or a typed code into an accepted code. Only the account task calls
// these, one at a time; an attempt is a plain value and takes no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/oauth/service_identity.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace oauth {

// The only form in which the sign-in page hands a code back to the program.
inline constexpr std::string_view callback_prefix = "com.walkora.desktop://auth/callback#token=";
inline constexpr std::size_t max_callback_bytes = 2048;
inline constexpr std::size_t max_token_chars = 1024;
inline constexpr std::size_t code_length = 32;
inline constexpr std::chrono::seconds attempt_lifetime{300};

// One open browser sign-in. Both texts are 43 characters of unpadded
// base64url over 32 random bytes.
struct OAuthAttempt {
    std::string state;
    std::string code_verifier;
    base::MonoTime deadline;
    auth::ServiceIdentity owner;
};

// The record inside the callback's token.
struct Envelope {
    std::string identifier;
    std::string state;
};
strict_json::Record<Envelope> json_record(strict_json::Tag<Envelope>);

enum class Provider : std::uint8_t { google = 0, riot = 1, apple = 2 };

std::optional<Provider> provider_from_byte(std::uint8_t byte);
std::string_view provider_text(Provider provider);

// Draws the verifier, then the state, from the system's random source; a
// failing source is a programming error that ends the process.
OAuthAttempt new_attempt(auth::ServiceIdentity owner, const base::Clock& clock);

// The unpadded base64url SHA-256 of the verifier (the S256 transform).
std::string code_challenge(std::string_view code_verifier);

std::string authorize_url(const OAuthAttempt& attempt, Provider provider);

base::Result<std::string> accept_code(const OAuthAttempt& attempt, std::string_view code,
                                      auth::ServiceIdentity asking, const base::Clock& clock);

base::Result<std::string> parse_callback(const OAuthAttempt& attempt, std::string_view callback,
                                         auth::ServiceIdentity asking, const base::Clock& clock);

bool has_disallowed_character(std::string_view token);

// Reads the decoded token; none when it is not an envelope.
std::optional<Envelope> read_envelope(std::string_view json);

}  // namespace oauth
