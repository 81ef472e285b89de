/*
 * Turns a session credential into a request header value and converts it to and from JSON. The
 * JSON carries no tag: the name of the text member, value or token, tells a cookie from a bearer
 * token. Reading does not compare the expiry with the clock, so an expired credential still loads
 * and is refused only when a header is asked for.
 */
#include "auth/session_credential.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace auth {
namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum SessionCredential";
constexpr std::size_t kMinBearerBytes = 20;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One untagged form: exactly the two named members (others ignored), each
// given once, the text a JSON string and the expiry a signed 64-bit integer.
// The array form of a record is accepted as everywhere on the wire.
std::optional<std::pair<std::string, std::int64_t>> read_form(const wire_json::Value& value,
                                                              std::string_view text_name) {
    auto fields = wire_json::record_fields(value, {text_name, "expires_at"}, 2);
    // Fields are taken in the order of the names, text first. Any mismatch gives none, which lets
    // the caller try the other form.
    if (!fields) return std::nullopt;
    auto text = wire_json::read_text((*fields)[0]);
    auto expires_at = wire_json::read_i64((*fields)[1]);
    if (!text || !expires_at) return std::nullopt;
    return std::make_pair(std::move(*text), *expires_at);
}

}  // namespace

bool is_cookie_octet(char c) {
    const auto b = static_cast<unsigned char>(c);
    // The range drops blanks, control bytes and non-ASCII: byte 0xC3 is 195 after the cast, above
    // 126.
    return b >= 0x21 && b <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::int64_t SessionCredential::expires_at() const {
    // Compiles only while each form has an expires_at member.
    return std::visit([](const auto& f) { return f.expires_at; }, form);
}

std::optional<std::string> SessionCredential::header_value(std::int64_t now) const {
    if (const auto* bearer = std::get_if<Bearer>(&form)) {
        const auto& token = bearer->token;
        // The expiry second is already too late: with expires_at 1000 the token goes out at 999
        // but not at 1000. A 19-byte token is refused whatever its characters.
        if (now < bearer->expires_at && token.size() >= kMinBearerBytes &&
            token.size() <= kMaxCredentialBytes && std::all_of(token.begin(), token.end(), is_ascii_alnum)) {
            return "Bearer " + token;
        }
        return std::nullopt;
    }
    // A third form added to the variant would make this throw std::bad_variant_access.
    const auto& cookie = std::get<SessionCookie>(form);
    if (now < cookie.expires_at && !cookie.value.empty() && cookie.value.size() <= kMaxCredentialBytes &&
        std::all_of(cookie.value.begin(), cookie.value.end(), is_cookie_octet)) {
        return std::string(kSessionCookieName) + "=" + cookie.value;
    }
    return std::nullopt;
}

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

base::Result<SessionCredential> SessionCredential::from_json(const wire_json::Value& value) {
    // The cookie form is tried first, so an object with both value and token reads as a cookie.
    if (auto cookie = read_form(value, "value")) {
        return SessionCredential{SessionCookie{std::move(cookie->first), cookie->second}};
    }
    if (auto bearer = read_form(value, "token")) {
        return SessionCredential{Bearer{std::move(bearer->first), bearer->second}};
    }
    return base::fail(std::string(kNoVariant));
}

}  // namespace auth
