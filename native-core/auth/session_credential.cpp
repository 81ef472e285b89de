#include "auth/session_credential.hpp"

#include "base/text.hpp"

namespace auth {
namespace {

constexpr std::size_t max_credential_bytes = 1024;
constexpr std::size_t min_token_bytes = 20;

}  // namespace

bool is_cookie_octet(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::optional<std::string> SessionCredential::header_value(std::int64_t now_secs) const {
    if (const auto* bearer = std::get_if<Bearer>(&form)) {
        if (now_secs >= bearer->expires_at) return std::nullopt;
        if (bearer->token.size() < min_token_bytes || bearer->token.size() > max_credential_bytes)
            return std::nullopt;
        for (const char c : bearer->token)
            if (!base::is_ascii_alnum(c)) return std::nullopt;
        return "Bearer " + bearer->token;
    }
    const auto& cookie = std::get<SessionCookie>(form);
    if (now_secs >= cookie.expires_at) return std::nullopt;
    if (cookie.value.empty() || cookie.value.size() > max_credential_bytes) return std::nullopt;
    for (const char c : cookie.value)
        if (!is_cookie_octet(c)) return std::nullopt;
    return std::string(session_cookie_name) + "=" + cookie.value;
}

}  // namespace auth
