/*
 * Holds the session secret as either a cookie or a bearer token, and builds the request header
 * from it. Validity is judged in header_value at the moment of use, so reading or assigning a
 * credential does not show that it can be sent. Every path that replaces, moves or destroys a
 * credential first or finally goes through wipe, so old secret bytes do not linger in its buffers.
 */
#include "native-core/auth/credentials/session_credential.hpp"

#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace auth {
namespace {

// The single message for every failed read, whatever the reader itself reported.
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum SessionCredential";
constexpr std::size_t kMinBearerBytes = 20;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A saved credential is small; the caps only keep a damaged item from
// costing much.
constexpr strict_json::Limits kCredentialJsonLimits{.max_bytes = 131'072, .max_depth = 128};

}  // namespace

// Printable ASCII without space, quote, comma, semicolon or backslash. This also keeps line breaks
// out of the header line.
bool is_cookie_octet(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

namespace {

// Zeroes every byte the text's buffer holds, not only its current length,
// then empties it. The buffer itself stays with the text.
void wipe_text(std::string& text) noexcept {
    // Bytes beyond the current length may not be written, so the length grows first.
    // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    text.resize(text.capacity());  // within the capacity: no allocation
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace

SessionCredential::SessionCredential(SessionCredential&& other) noexcept
    : form(std::move(other.form)) {
    // A short text moves by copy and leaves its bytes behind.
    other.wipe();
}

// The old secret is wiped before the assignment, which could otherwise free its buffer or
// overwrite only part of it. The self check is needed because wiping first would destroy the value
// being copied.
SessionCredential& SessionCredential::operator=(const SessionCredential& other) {
    if (this != &other) {
        wipe();
        form = other.form;
    }
    return *this;
}

SessionCredential& SessionCredential::operator=(SessionCredential&& other) noexcept {
    if (this != &other) {
        wipe();
        form = std::move(other.form);
        other.wipe();
    }
    return *this;
}

SessionCredential::~SessionCredential() {
    wipe();
}

// Uses get_if rather than visit, which would throw on a variant left without a value. Only the
// secret text is cleared; the expiry stays.
void SessionCredential::wipe() noexcept {
    if (auto* cookie = std::get_if<SessionCookie>(&form))
        wipe_text(cookie->value);
    else if (auto* bearer = std::get_if<Bearer>(&form))
        wipe_text(bearer->token);
}

std::int64_t SessionCredential::expires_at() const {
    return std::visit([](const auto& f) { return f.expires_at; }, form);
}

// The expiry second itself is already too late: with an expiry of 1000, 999 gives a header and
// 1000 gives none. A bearer token must also have at least 20 characters, all ASCII letters or
// digits.
std::optional<std::string> SessionCredential::header_value(std::int64_t now) const {
    if (const auto* bearer = std::get_if<Bearer>(&form)) {
        const auto& token = bearer->token;
        if (now < bearer->expires_at && token.size() >= kMinBearerBytes &&
            token.size() <= kMaxCredentialBytes &&
            std::all_of(token.begin(), token.end(), is_ascii_alnum)) {
            return "Bearer " + token;
        }
        return std::nullopt;
    }
    const auto& cookie = std::get<SessionCookie>(form);
    if (now < cookie.expires_at && !cookie.value.empty() &&
        cookie.value.size() <= kMaxCredentialBytes &&
        std::all_of(cookie.value.begin(), cookie.value.end(), is_cookie_octet)) {
        return std::string(kSessionCookieName) + "=" + cookie.value;
    }
    return std::nullopt;
}

// No tag is written: the key "token" or "value" alone tells the two forms apart on reading, so
// these keys must match the records below.
nlohmann::ordered_json SessionCredential::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const auto* bearer = std::get_if<Bearer>(&form)) {
        out["token"] = bearer->token;
        out["expires_at"] = bearer->expires_at;
    } else {
        const auto& cookie = std::get<SessionCookie>(form);
        out["value"] = cookie.value;
        out["expires_at"] = cookie.expires_at;
    }
    return out;
}

strict_json::Record<SessionCookie> json_record(strict_json::Tag<SessionCookie>) {
    return strict_json::Record<SessionCookie>("SessionCookie")
        .field("value", &SessionCookie::value)
        .field("expires_at", &SessionCookie::expires_at);
}

strict_json::Record<Bearer> json_record(strict_json::Tag<Bearer>) {
    return strict_json::Record<Bearer>("Bearer")
        .field("token", &Bearer::token)
        .field("expires_at", &Bearer::expires_at);
}

base::Result<SessionCredential> SessionCredential::from_json(std::string_view text) {
    auto form = strict_json::read<Form>(text, kCredentialJsonLimits);
    if (!form)
        return base::fail(std::string(kNoVariant));
    return SessionCredential{std::move(*form)};
}

}  // namespace auth
