#include "native-core/auth/oauth/oauth.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "native-core/base/bytes.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"
#include "native-core/build_settings.hpp"

namespace oauth {
namespace {

constexpr std::string_view expired_sentence =
    "That sign-in attempt expired or was canceled. Start again.";
constexpr std::string_view invalid_callback_sentence = "Invalid sign-in callback.";

constexpr strict_json::Limits envelope_limits{.max_bytes = max_token_chars, .max_depth = 128};

// 32 bytes of the system's random source as unpadded base64url. A failing
// source ends the process with a message that names the draw.
std::string random_text(std::string_view panic_message) {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            base::panic(panic_message);
        filled += static_cast<std::size_t>(got);
    }
    return base::base64url_encode_unpadded(bytes);
}

// Strict base64url: canonical padding when the token holds any "=", none
// otherwise.
std::optional<base::Bytes> decode_token(std::string_view token) {
    if (token.find('=') != std::string_view::npos)
        return base::base64url_decode_padded(token);
    return base::base64url_decode_unpadded(token);
}

bool is_live(const OAuthAttempt& attempt, auth::ServiceIdentity asking, const base::Clock& clock) {
    return attempt.owner == asking && clock.mono() < attempt.deadline;
}

// What the URL parser leaves of the fragment after the callback prefix: it
// drops trailing C0 controls and blanks, and tab and newline characters
// anywhere. Every other character it would percent-encode is refused by
// the token alphabet afterwards anyway.
std::string fragment_token(std::string_view rest) {
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
    std::string token;
    token.reserve(rest.size());
    for (const char c : rest)
        if (c != '\t' && c != '\n' && c != '\r')
            token.push_back(c);
    return token;
}

}  // namespace

std::optional<Provider> provider_from_byte(std::uint8_t byte) {
    if (byte > static_cast<std::uint8_t>(Provider::apple))
        return std::nullopt;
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

OAuthAttempt new_attempt(auth::ServiceIdentity owner, const base::Clock& clock) {
    OAuthAttempt attempt;
    attempt.code_verifier = random_text("system randomness is required for the PKCE verifier");
    attempt.state = random_text("system randomness is required for the OAuth state");
    attempt.deadline = clock.mono() + attempt_lifetime;
    attempt.owner = owner;
    return attempt;
}

std::string code_challenge(std::string_view code_verifier) {
    return base::base64url_encode_unpadded(base::sha256(code_verifier));
}

std::string authorize_url(const OAuthAttempt& attempt, Provider provider) {
    // Every inserted value is base64url or a fixed word, so nothing needs
    // escaping.
    std::string url = build_settings::current().sign_in_origin;
    url += "/desktop/auth?client_id=walkora-desktop&state=";
    url += attempt.state;
    url += "&code_challenge=";
    url += code_challenge(attempt.code_verifier);
    url += "&provider=";
    url += provider_text(provider);
    return url;
}

base::Result<std::string> accept_code(const OAuthAttempt& attempt, std::string_view code,
                                      auth::ServiceIdentity asking, const base::Clock& clock) {
    if (!is_live(attempt, asking, clock))
        return base::fail(std::string(expired_sentence));
    bool valid = code.size() == code_length;
    for (const char c : code) valid = valid && base::is_ascii_alnum(c);
    if (!valid)
        return base::fail("Enter the 32-character code shown by the sign-in page.");
    return std::string(code);
}

base::Result<std::string> parse_callback(const OAuthAttempt& attempt, std::string_view callback,
                                         auth::ServiceIdentity asking, const base::Clock& clock) {
    if (!is_live(attempt, asking, clock))
        return base::fail(std::string(expired_sentence));
    // The byte-exact prefix fixes the scheme, the host "auth", the path
    // "/callback", the absence of credentials, port and query, and the
    // start of the fragment; only the token after it is left to check.
    if (callback.size() > max_callback_bytes || !callback.starts_with(callback_prefix))
        return base::fail(std::string(invalid_callback_sentence));
    const std::string token = fragment_token(callback.substr(callback_prefix.size()));
    if (token.empty() || token.size() > max_token_chars || has_disallowed_character(token))
        return base::fail(std::string(invalid_callback_sentence));
    const auto decoded = decode_token(token);
    if (!decoded)
        return base::fail(std::string(invalid_callback_sentence));
    const auto envelope = read_envelope(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!envelope)
        return base::fail(std::string(invalid_callback_sentence));
    if (envelope->state != attempt.state)
        return base::fail("The callback does not belong to this sign-in attempt.");
    return accept_code(attempt, envelope->identifier, asking, clock);
}

bool has_disallowed_character(std::string_view token) {
    for (const char c : token)
        if (!base::is_ascii_alnum(c) && c != '-' && c != '_' && c != '=')
            return true;
    return false;
}

std::optional<Envelope> read_envelope(std::string_view json) {
    auto read = strict_json::read<Envelope>(json, envelope_limits);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

strict_json::Record<Envelope> json_record(strict_json::Tag<Envelope>) {
    return strict_json::Record<Envelope>("Envelope")
        .field("identifier", &Envelope::identifier)
        .field("state", &Envelope::state);
}

}  // namespace oauth
