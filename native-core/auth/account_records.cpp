/*
 * Converts service replies and the stored session between JSON text and typed records, and decides
 * whether a session's expiries still lie ahead. Decoding parses the document, picks the named
 * fields of each object and converts them by type; a mismatch yields no partial record.
 * `decode_saved_session` reads back what `encode_saved_session` wrote, so the field names on both
 * sides must change together. Timestamps are read by `Cursor` and turned into Unix seconds with
 * plain calendar arithmetic, independent of the system's time zone.
 */
#include "auth/account_records.hpp"

#include <nlohmann/json.hpp>

#include "auth/json_records.hpp"

namespace auth {
namespace {

using json_records::Record;

// These limits count bytes, not characters: a name of 200 two-byte letters has 400 bytes and
// exceeds 256. They apply to the server's reply, not to a stored session.
constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_name_bytes = 256;
constexpr std::size_t max_email_bytes = 256;
constexpr std::size_t max_puuid_bytes = 128;
constexpr std::size_t max_expiry_bytes = 64;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as part of the previous year, which puts a leap day at the very
    // end of its year.
    year -= month <= 2 ? 1 : 0;
    // Division rounds toward zero, so negative years need the shift by 399: January of year 0 is
    // counted in year -1, and (-1 - 399) / 400 gives era -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Counted from March, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days in five
    // months. April is month 1 here, and (153 + 2) / 5 gives the 31 days of March before it.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
    // For 1970-01-01 the era is 4 and the day of the era 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The month must be 1 to 12, because it indexes the table unchecked.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// Reads strictly from left to right. A failed read leaves the position unchanged, so an optional
// part can be tried and passed over.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    std::optional<unsigned> digits(std::size_t count) {
        // The position never exceeds the size, so this subtraction cannot wrap.
        if (text_.size() - at_ < count) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        at_ += count;
        return value;
    }
    // Takes a single character that may be any one of those given: "Tt" accepts either letter, not
    // the pair.
    bool take(std::string_view one_of) {
        if (at_ < text_.size() && one_of.find(text_[at_]) != std::string_view::npos) {
            ++at_;
            return true;
        }
        return false;
    }
    // Needs something to have been read already; at position 0 it would index before the text.
    char previous() const { return text_[at_ - 1]; }
    bool at_end() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<AccountUser> read_user(const nlohmann::json& value) {
    const auto record = Record::read(value, {"id", "name", "email", "puuid"}, 3);
    if (!record) return std::nullopt;
    AccountUser user;
    auto id = json_records::text(record->field(0));
    auto name = json_records::text(record->field(1));
    auto email = json_records::text(record->field(2));
    if (!id || !name || !email) return std::nullopt;
    user.id = std::move(*id);
    user.name = std::move(*name);
    user.email = std::move(*email);
    // A missing `puuid` and a null one both leave the member unset, but a value of another type
    // rejects the whole user.
    if (const auto* puuid = record->field(3); puuid != nullptr && !puuid->is_null()) {
        auto text = json_records::text(puuid);
        if (!text) return std::nullopt;
        user.puuid = std::move(*text);
    }
    return user;
}

// The credential has no tag: the cookie form is tried first, then the bearer.
std::optional<SessionCredential> read_credential(const nlohmann::json& value) {
    // A cookie whose fields have the wrong types also falls through to the bearer form.
    if (const auto cookie = Record::read(value, {"value", "expires_at"}, 2)) {
        auto text = json_records::text(cookie->field(0));
        const auto expires = json_records::signed64(cookie->field(1));
        if (text && expires) return SessionCredential{SessionCookie{std::move(*text), *expires}};
    }
    if (const auto bearer = Record::read(value, {"token", "expires_at"}, 2)) {
        auto text = json_records::text(bearer->field(0));
        const auto expires = json_records::signed64(bearer->field(1));
        if (text && expires) return SessionCredential{Bearer{std::move(*text), *expires}};
    }
    return std::nullopt;
}

nlohmann::ordered_json user_json(const AccountUser& user) {
    nlohmann::ordered_json out;
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    // The key is written even without a value, as null, which `read_user` takes as unset.
    out["puuid"] = user.puuid ? nlohmann::ordered_json(*user.puuid) : nlohmann::ordered_json();
    return out;
}

nlohmann::ordered_json credential_json(const SessionCredential& credential) {
    nlohmann::ordered_json out;
    if (const auto* cookie = std::get_if<SessionCookie>(&credential.form)) {
        out["value"] = cookie->value;
        out["expires_at"] = cookie->expires_at;
    } else {
        const auto& bearer = std::get<Bearer>(credential.form);
        out["token"] = bearer.token;
        out["expires_at"] = bearer.expires_at;
    }
    return out;
}

}  // namespace

std::int64_t unix_now_secs(const base::Clock& clock) {
    return static_cast<std::int64_t>(clock.wall_ms() / 1000);
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    Cursor at(text);
    const auto year = at.digits(4);
    if (!year || !at.take("-")) return std::nullopt;
    const auto month = at.digits(2);
    if (!month || !at.take("-")) return std::nullopt;
    const auto day = at.digits(2);
    if (!day || !at.take("Tt")) return std::nullopt;
    const auto hour = at.digits(2);
    if (!hour || !at.take(":")) return std::nullopt;
    const auto minute = at.digits(2);
    if (!minute || !at.take(":")) return std::nullopt;
    const auto second = at.digits(2);
    if (!second) return std::nullopt;
    if (at.take(".")) {
        // A fraction needs at least one digit and is then ignored, so 12.999 counts as 12.
        if (!at.digits(1)) return std::nullopt;
        while (at.digits(1)) {
        }
    }
    std::int64_t offset = 0;
    if (!at.take("Zz")) {
        if (!at.take("+-")) return std::nullopt;
        const bool west = at.previous() == '-';
        const auto offset_hours = at.digits(2);
        if (!offset_hours || !at.take(":")) return std::nullopt;
        const auto offset_minutes = at.digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        offset = static_cast<std::int64_t>(*offset_hours * 3600 + *offset_minutes * 60);
        if (west) offset = -offset;
    }
    if (!at.at_end()) return std::nullopt;
    // The month is tested before the day, since `days_in_month` relies on it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    // A leap second counts as the last ordinary second of its minute.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const unsigned whole_second = *second == 60 ? 59 : *second;
    // Local time east of Greenwich is ahead of UTC, so the offset is subtracted: 01:00 at +02:00
    // gives 3600 - 7200, which is 23:00 UTC on the previous day.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
           whole_second - offset;
}

bool is_future_timestamp(std::string_view text, const base::Clock& clock) {
    const auto seconds = parse_rfc3339_seconds(text);
    // An expiry within the current second already counts as past, and so does text that cannot be
    // parsed.
    return seconds && unix_now_secs(clock) < *seconds;
}

// The credential and the session expire separately, and both must still hold at the current time.
bool SavedSession::is_usable(const base::Clock& clock) const {
    return cookie.header_value(unix_now_secs(clock)).has_value() &&
           is_future_timestamp(expires_at, clock);
}

base::Result<std::optional<SessionWire>> parse_session_response(std::string_view body) {
    const auto invalid = [] { return base::fail("The server returned an invalid session response."); };
    const auto document = json_records::parse_document(body);
    if (!document) return invalid();
    // A JSON null is a valid reply that means no session; it succeeds with an empty optional.
    if (document->is_null()) return std::optional<SessionWire>();
    const auto record = Record::read(*document, {"user", "session"}, 2);
    if (!record) return invalid();
    auto user = read_user(*record->field(0));
    const auto metadata = Record::read(*record->field(1), {"expiresAt"}, 1);
    if (!user || !metadata) return invalid();
    auto expires_at = json_records::text(metadata->field(0));
    if (!expires_at) return invalid();

    // Only the id must be non-empty. The expiry is checked for length here and not parsed;
    // `is_future_timestamp` does that later.
    const bool within_limits =
        !user->id.empty() && user->id.size() <= max_id_bytes && user->name.size() <= max_name_bytes &&
        user->email.size() <= max_email_bytes &&
        (!user->puuid || user->puuid->size() <= max_puuid_bytes) &&
        expires_at->size() <= max_expiry_bytes;
    if (!within_limits) return base::fail("The server returned an invalid or expired account profile.");
    return std::optional<SessionWire>(
        SessionWire{std::move(*user), SessionMetadata{std::move(*expires_at)}});
}

std::optional<std::string> encode_saved_session(const SavedSession& session) {
    nlohmann::ordered_json out;
    out["cookie"] = credential_json(session.cookie);
    out["user"] = user_json(session.user);
    out["expires_at"] = session.expires_at;
    try {
        // The strict handler throws on invalid UTF-8, so such a session is not encoded at all
        // instead of being stored with altered text.
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception&) {
        return std::nullopt;
    }
}

// Expiry is not judged here, so a decoded session may be unusable until `is_usable` says
// otherwise.
std::optional<SavedSession> decode_saved_session(std::string_view json) {
    const auto document = json_records::parse_document(json);
    if (!document) return std::nullopt;
    const auto record = Record::read(*document, {"cookie", "user", "expires_at"}, 3);
    if (!record) return std::nullopt;
    auto credential = read_credential(*record->field(0));
    auto user = read_user(*record->field(1));
    auto expires_at = json_records::text(record->field(2));
    if (!credential || !user || !expires_at) return std::nullopt;
    return SavedSession{std::move(*credential), std::move(*user), std::move(*expires_at)};
}

bool is_sign_in_acknowledgement(std::string_view body) {
    const auto document = json_records::parse_document(body);
    if (!document) return false;
    const auto record = Record::read(*document, {"token"}, 1);
    // Only the presence of a text token counts; its content is ignored.
    return record && json_records::text(record->field(0)).has_value();
}

// An empty result means an unreadable reply, which differs from a readable `false`.
std::optional<bool> read_otp_acknowledgement(std::string_view body) {
    const auto document = json_records::parse_document(body);
    if (!document) return std::nullopt;
    const auto record = Record::read(*document, {"success"}, 1);
    if (!record) return std::nullopt;
    return json_records::boolean(record->field(0));
}

}  // namespace auth
