// The session credential that proves the user's identity to the service:
// the service's session cookie, or a bearer token read back from an older
// saved session. Owns the two forms, their JSON forms (what the credential
// vault stores) and the header value a request carries.
//
// Values only: the account task owns the one live credential and touches it
// on its own task; nothing here locks or blocks.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace auth {

// The name of the service's session cookie.
inline constexpr std::string_view kSessionCookieName = "__Secure-better-auth.session_token";
// Longest cookie value or token this program sends.
inline constexpr std::size_t kMaxCredentialBytes = 1024;

// The cookie form: the value as received; `expires_at` in Unix seconds,
// after which it is no longer sent.
struct SessionCookie {
    std::string value;
    std::int64_t expires_at = 0;
    bool operator==(const SessionCookie&) const = default;
};

// The bearer form, only ever read back from a saved session.
struct Bearer {
    std::string token;
    std::int64_t expires_at = 0;
    bool operator==(const Bearer&) const = default;
};

// Whether a byte may appear in a cookie value: 0x21 to 0x7E except the
// double quote, comma, semicolon and backslash.
bool is_cookie_octet(char c);

// The stored JSON forms: {"value", "expires_at"} for the cookie and
// {"token", "expires_at"} for the bearer token; other keys are skipped, a
// key given twice is refused, and the array form [text, expires_at] is read
// too. The credential carries no tag: read `SessionCredential::Form` (a
// field type of its own) to tell the two apart, the cookie form first.
strict_json::Record<SessionCookie> json_record(strict_json::Tag<SessionCookie>);
strict_json::Record<Bearer> json_record(strict_json::Tag<Bearer>);

// The secret's bytes are cleared whenever a credential is dropped,
// overwritten or moved from, so that a forgotten or replaced session leaves
// no copy of itself in memory that this program freed.
struct SessionCredential {
    using Form = std::variant<SessionCookie, Bearer>;
    Form form;

    SessionCredential() = default;
    SessionCredential(Form held) : form(std::move(held)) {}  // NOLINT: a credential is its form
    SessionCredential(const SessionCredential& other) = default;
    SessionCredential(SessionCredential&& other) noexcept;
    SessionCredential& operator=(const SessionCredential& other);
    SessionCredential& operator=(SessionCredential&& other) noexcept;
    ~SessionCredential();

    bool operator==(const SessionCredential&) const = default;

    // Clears the secret's bytes and leaves an empty value of the same form,
    // which yields no header value.
    void wipe() noexcept;

    std::int64_t expires_at() const;

    // The Authorization or Cookie header value at `now` (Unix seconds):
    // "Bearer <token>" or "__Secure-better-auth.session_token=<value>", or
    // nothing when the credential has expired or its text could not be sent
    // safely. A credential without a header value counts as no credential.
    std::optional<std::string> header_value(std::int64_t now) const;

    // The stored JSON form of the credential's own form.
    nlohmann::ordered_json to_json() const;

    // Reads either JSON form from text, the cookie form first, with the
    // reply limits (128 KiB, 128 levels). Fails with "data did not match
    // any variant of untagged enum SessionCredential" whatever the reason.
    static base::Result<SessionCredential> from_json(std::string_view text);
};

}  // namespace auth
