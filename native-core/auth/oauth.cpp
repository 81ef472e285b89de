/*
 * Creates the secrets and the authorize URL of a browser sign-in, and checks what comes back from
 * it. `new_attempt` draws the verifier and the state; `authorize_url` sends the state but only a
 * hash of the verifier. The answer is either a callback URL, which `parse_callback` unwraps into
 * an identifier and a state, or a bare code. Both routes end in `accept_code`, so both meet the
 * same owner, deadline and format checks. The caller keeps the attempt; nothing is stored here.
 */
#include "auth/oauth.hpp"

#include <array>

#include "auth/codec.hpp"
#include "auth/json_records.hpp"
#include "base/panic.hpp"

namespace auth::oauth {
namespace {

constexpr std::string_view expired_sentence =
    "That sign-in attempt expired or was canceled. Start again.";
constexpr std::string_view invalid_callback_sentence = "Invalid sign-in callback.";

// The 32 bytes become 43 base64url characters. When randomness fails the program panics, because a
// predictable verifier or state would defeat its purpose.
std::string random_text(std::string_view panic_message) {
    std::array<std::uint8_t, 32> bytes{};
    if (!codec::random_bytes(bytes)) base::panic(panic_message);
    return codec::base64url_unpadded(bytes);
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_live(const OAuthAttempt& attempt, ServiceIdentity asking, const base::Clock& clock) {
    // The comparison is strict, so an attempt is already over at the deadline itself.
    return attempt.owner == asking && clock.mono() < attempt.deadline;
}

// What the URL parser leaves of the fragment after the callback prefix: it
// drops trailing C0 controls and blanks, and tab and newline characters
// anywhere. Every other character it would percent-encode is refused by
// the token alphabet afterwards anyway.
std::string fragment_token(std::string_view rest) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // be trimmed as controls. For example, "ab", tab, "c", blank, newline becomes "abc", while a
    // blank between letters stays and is refused later by the alphabet check.
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20)
        rest.remove_suffix(1);
    std::string token;
    token.reserve(rest.size());
    for (const char c : rest)
        if (c != '\t' && c != '\n' && c != '\r') token.push_back(c);
    return token;
}

}  // namespace

std::optional<Provider> provider_from_byte(std::uint8_t byte) {
    // One upper bound is enough only while `apple` is the highest enumerator and the values below
    // it have no gaps.
    if (byte > static_cast<std::uint8_t>(Provider::apple)) return std::nullopt;
    return static_cast<Provider>(byte);
}

std::string_view provider_text(Provider provider) {
    switch (provider) {
    case Provider::google:
        return "google";
    case Provider::riot:
        return "riot";
    case Provider::apple:
        return "apple";
    }
    base::panic("unknown sign-in provider");
}

OAuthAttempt new_attempt(ServiceIdentity owner, const base::Clock& clock) {
    OAuthAttempt attempt;
    attempt.code_verifier = random_text("system randomness is required for the PKCE verifier");
    attempt.state = random_text("system randomness is required for the OAuth state");
    // Read from the same `mono` time that `is_live` compares with, so both must be given the same
    // clock.
    attempt.deadline = clock.mono() + attempt_lifetime;
    attempt.owner = owner;
    return attempt;
}

std::string code_challenge(std::string_view code_verifier) {
    // Hashes the verifier's text, not the random bytes behind it; the 32-byte digest again gives
    // 43 characters.
    return codec::base64url_unpadded(codec::sha256(code_verifier));
}

std::string authorize_url(const OAuthAttempt& attempt, Provider provider) {
    // Every inserted value is base64url or a fixed word, so nothing needs
    // escaping.
    std::string url = WALKORA_SIGN_IN_ORIGIN;
    url += "/desktop/auth?client_id=walkora-desktop&state=";
    url += attempt.state;
    url += "&code_challenge=";
    url += code_challenge(attempt.code_verifier);
    url += "&provider=";
    url += provider_text(provider);
    return url;
}

base::Result<std::string> accept_code(const OAuthAttempt& attempt, std::string_view code,
                                      ServiceIdentity asking, const base::Clock& clock) {
    // Tested before the format, so a malformed code for a dead attempt reports the expiry.
    if (!is_live(attempt, asking, clock)) return base::fail(std::string(expired_sentence));
    bool valid = code.size() == code_length;
    // The code is not trimmed: a pasted blank or line break makes it invalid.
    for (const char c : code) valid = valid && is_ascii_alphanumeric(c);
    if (!valid) return base::fail("Enter the 32-character code shown by the sign-in page.");
    return std::string(code);
}

base::Result<std::string> parse_callback(const OAuthAttempt& attempt, std::string_view callback,
                                         ServiceIdentity asking, const base::Clock& clock) {
    if (!is_live(attempt, asking, clock)) return base::fail(std::string(expired_sentence));
    // The byte-exact prefix fixes the scheme, the host "auth", the path
    // "/callback", the absence of credentials, port and query, and the
    // start of the fragment; only the token after it is left to check.
    if (callback.size() > max_callback_bytes || !callback.starts_with(callback_prefix))
        return base::fail(std::string(invalid_callback_sentence));
    // The prefix test above guarantees that this offset lies within the callback. The length limit
    // below applies to the token after its blanks and controls are dropped.
    const std::string token = fragment_token(callback.substr(callback_prefix.size()));
    if (token.empty() || token.size() > max_token_chars || has_disallowed_character(token))
        return base::fail(std::string(invalid_callback_sentence));
    const auto decoded = codec::decode_base64url(token);
    if (!decoded) return base::fail(std::string(invalid_callback_sentence));
    const auto envelope = read_envelope(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!envelope) return base::fail(std::string(invalid_callback_sentence));
    // Ties the callback to this attempt: one left over from an earlier attempt carries a different
    // random state.
    if (envelope->state != attempt.state)
        return base::fail("The callback does not belong to this sign-in attempt.");
    // Checks the owner and deadline a second time, and holds the identifier to the same format as
    // a code passed in directly.
    return accept_code(attempt, envelope->identifier, asking, clock);
}

// Admits the base64url alphabet and the padding sign, so the "+" and "/" of plain base64 are
// refused. An empty token gives false, which is why `parse_callback` tests for emptiness itself.
bool has_disallowed_character(std::string_view token) {
    for (const char c : token)
        if (!is_ascii_alphanumeric(c) && c != '-' && c != '_' && c != '=') return true;
    return false;
}

std::optional<Envelope> read_envelope(std::string_view json) {
    const auto document = json_records::parse_document(json);
    if (!document) return std::nullopt;
    // Both fields are required, and either {"identifier":"x","state":"y"} or ["x","y"] is
    // accepted. The record points into `document`, which must stay alive until both strings have
    // been read out.
    const auto record = json_records::Record::read(*document, {"identifier", "state"}, 2);
    if (!record) return std::nullopt;
    auto identifier = json_records::text(record->field(0));
    auto state = json_records::text(record->field(1));
    if (!identifier || !state) return std::nullopt;
    return Envelope{std::move(*identifier), std::move(*state)};
}

}  // namespace auth::oauth
