// The session credential: the service's session cookie or, for sessions
// saved in that form, a bearer token, each with the Unix second after
// which it is no longer sent. Only the account task holds one. Plain
// values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace auth {

inline constexpr std::string_view session_cookie_name = "__Secure-better-auth.session_token";

struct SessionCookie {
    std::string value;
    std::int64_t expires_at = 0;
    friend bool operator==(const SessionCookie&, const SessionCookie&) = default;
};

struct Bearer {
    std::string token;
    std::int64_t expires_at = 0;
    friend bool operator==(const Bearer&, const Bearer&) = default;
};

struct SessionCredential {
    std::variant<SessionCookie, Bearer> form;

    // The complete Cookie or Authorization header value at `now_secs`, or
    // none when the credential has expired or its text is not sendable.
    std::optional<std::string> header_value(std::int64_t now_secs) const;

    friend bool operator==(const SessionCredential&, const SessionCredential&) = default;
};

// The cookie-octet set of RFC 6265.
bool is_cookie_octet(char c);

}  // namespace auth
