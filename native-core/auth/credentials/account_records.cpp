/*
 * Turns service replies and vault text into account records and judges whether a session may still
 * be used. All JSON goes through strict_json with the records declared here;
 * parse_session_response adds length limits, while decode_saved_session checks only the shape and
 * leaves expiry to SavedSession::is_usable. Expiry texts stay as received and are parsed again at
 * each check, by integer arithmetic alone, so the machine's time zone and locale play no part.
 */
#include "native-core/auth/credentials/account_records.hpp"

#include "native-core/base/text.hpp"

namespace auth {
namespace {

// These limits count bytes, not characters, and are applied to the get-session reply only.
constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_name_bytes = 256;
constexpr std::size_t max_record_email_bytes = 256;
constexpr std::size_t max_puuid_bytes = 128;
constexpr std::size_t max_expiry_bytes = 64;

// Replies are bounded by the transport; the saved session by the vault.
constexpr strict_json::Limits reply_limits{.max_bytes = 131072, .max_depth = 128};
constexpr strict_json::Limits session_limits{.max_bytes = 131072, .max_depth = 128};

// The vault's form of a saved session; the credential has no tag, and its
// cookie form is tried first.
struct SavedSessionWire {
    std::variant<SessionCookie, Bearer> cookie;
    AccountUser user;
    std::string expires_at;
};

// These keys are the stored format, used for both writing and reading. A renamed key would no
// longer match the items already in a vault.
strict_json::Record<SavedSessionWire> json_record(strict_json::Tag<SavedSessionWire>) {
    return strict_json::Record<SavedSessionWire>("SavedSession")
        .field("cookie", &SavedSessionWire::cookie)
        .field("user", &SavedSessionWire::user)
        .field("expires_at", &SavedSessionWire::expires_at);
}

struct SignInAcknowledgement {
    std::string token;
};
struct OtpAcknowledgement {
    bool success = false;
};
strict_json::Record<SignInAcknowledgement> json_record(strict_json::Tag<SignInAcknowledgement>) {
    return strict_json::Record<SignInAcknowledgement>("SignInAcknowledgement")
        .field("token", &SignInAcknowledgement::token);
}
strict_json::Record<OtpAcknowledgement> json_record(strict_json::Tag<OtpAcknowledgement>) {
    return strict_json::Record<OtpAcknowledgement>("OtpAcknowledgement")
        .field("success", &OtpAcknowledgement::success);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the very end: January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1 as year 399 of it.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m. January is month 10,
    // so 1 January is day 306.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: era 4, day 135080 of it, 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The month must be 1 to 12, as it indexes the table; the caller tests that first. 2000 is a leap
// year, 1900 is not.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// Reads the text from left to right. A failed read leaves the position where it was, which lets
// the parser try "." or "Z" and go on with something else.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    std::optional<unsigned> digits(std::size_t count) {
        // The position never passes the end, so this subtraction cannot wrap.
        if (text_.size() - at_ < count)
            return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        at_ += count;
        return value;
    }
    bool take(std::string_view one_of) {
        if (at_ < text_.size() && one_of.find(text_[at_]) != std::string_view::npos) {
            ++at_;
            return true;
        }
        return false;
    }
    // Valid only after something has been taken; at position 0 it would read before the text.
    char previous() const { return text_[at_ - 1]; }
    bool at_end() const { return at_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::int64_t unix_now_secs(const base::Clock& clock) {
    return static_cast<std::int64_t>(clock.wall_ms() / 1000);
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    Cursor at(text);
    const auto year = at.digits(4);
    if (!year || !at.take("-"))
        return std::nullopt;
    const auto month = at.digits(2);
    if (!month || !at.take("-"))
        return std::nullopt;
    const auto day = at.digits(2);
    if (!day || !at.take("Tt"))
        return std::nullopt;
    const auto hour = at.digits(2);
    if (!hour || !at.take(":"))
        return std::nullopt;
    const auto minute = at.digits(2);
    if (!minute || !at.take(":"))
        return std::nullopt;
    const auto second = at.digits(2);
    if (!second)
        return std::nullopt;
    // A dot needs at least one digit after it; the loop then skips the remaining digits, however
    // many, since only whole seconds count.
    if (at.take(".")) {
        if (!at.digits(1))
            return std::nullopt;
        while (at.digits(1)) {
        }
    }
    std::int64_t offset = 0;
    if (!at.take("Zz")) {
        if (!at.take("+-"))
            return std::nullopt;
        const bool west = at.previous() == '-';
        const auto offset_hours = at.digits(2);
        if (!offset_hours || !at.take(":"))
            return std::nullopt;
        const auto offset_minutes = at.digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
            return std::nullopt;
        // Local time is ahead of UTC east of Greenwich, so the offset is subtracted at the end:
        // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
        offset = static_cast<std::int64_t>(*offset_hours * 3600 + *offset_minutes * 60);
        if (west)
            offset = -offset;
    }
    if (!at.at_end())
        return std::nullopt;
    // The month is tested before the day because days_in_month indexes by it; the short circuit
    // keeps month 0 or 13 away from the table.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    // A leap second counts as the last ordinary second of its minute.
    if (*hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const unsigned whole_second = *second == 60 ? 59 : *second;
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
           whole_second - offset;
}

bool is_future_timestamp(std::string_view text, const base::Clock& clock) {
    const auto seconds = parse_rfc3339_seconds(text);
    return seconds && unix_now_secs(clock) < *seconds;
}

// Two expiries must both lie ahead, the credential's own and the session's. An expiry text that
// does not parse counts as expired.
bool SavedSession::is_usable(const base::Clock& clock) const {
    return cookie.header_value(unix_now_secs(clock)).has_value() &&
           is_future_timestamp(expires_at, clock);
}

// A null body is a success with no session, which callers must keep apart from a failure. The
// expiry is only measured here, not parsed.
base::Result<std::optional<SessionWire>> parse_session_response(std::string_view body) {
    auto read = strict_json::read<std::optional<SessionWire>>(body, reply_limits);
    if (!read)
        return base::fail("The server returned an invalid session response.");
    if (!*read)
        return std::optional<SessionWire>();
    const AccountUser& user = (*read)->user;
    const bool within_limits = !user.id.empty() && user.id.size() <= max_id_bytes &&
                               user.name.size() <= max_name_bytes &&
                               user.email.size() <= max_record_email_bytes &&
                               (!user.puuid || user.puuid->size() <= max_puuid_bytes) &&
                               (*read)->session.expires_at.size() <= max_expiry_bytes;
    if (!within_limits)
        return base::fail("The server returned an invalid or expired account profile.");
    return std::move(*read);
}

std::optional<std::string> encode_saved_session(const SavedSession& session) {
    // The writer would replace broken text with U+FFFD; a credential or
    // account stored altered is worse than none.
    const std::string& secret = std::visit(
        [](const auto& form) -> const std::string& {
            // Both branches return a reference to a string inside the session, so checking the
            // secret makes no further copy of it in memory.
            if constexpr (std::is_same_v<std::decay_t<decltype(form)>, Bearer>)
                return form.token;
            else
                return form.value;
        },
        session.cookie.form);
    for (const std::string* text :
         {&secret, &session.user.id, &session.user.name, &session.user.email, &session.expires_at})
        if (!base::is_valid_utf8(*text))
            return std::nullopt;
    if (session.user.puuid && !base::is_valid_utf8(*session.user.puuid))
        return std::nullopt;
    return strict_json::write(
        SavedSessionWire{session.cookie.form, session.user, session.expires_at});
}

std::optional<SavedSession> decode_saved_session(std::string_view json) {
    auto read = strict_json::read<SavedSessionWire>(json, session_limits);
    if (!read)
        return std::nullopt;
    // A decoded session may be long expired or hold a malformed credential; is_usable has to be
    // asked before it is relied on.
    return SavedSession{SessionCredential{std::move(read->cookie)}, std::move(read->user),
                        std::move(read->expires_at)};
}

// Only the shape is tested; the token that was read is dropped.
bool is_sign_in_acknowledgement(std::string_view body) {
    return strict_json::read<SignInAcknowledgement>(body, reply_limits).has_value();
}

std::optional<bool> read_otp_acknowledgement(std::string_view body) {
    const auto read = strict_json::read<OtpAcknowledgement>(body, reply_limits);
    if (!read)
        return std::nullopt;
    return read->success;
}

// Shared by the get-session reply and the vault's record, so a changed key affects both formats.
strict_json::Record<AccountUser> json_record(strict_json::Tag<AccountUser>) {
    return strict_json::Record<AccountUser>("AccountUser")
        .field("id", &AccountUser::id)
        .field("name", &AccountUser::name)
        .field("email", &AccountUser::email)
        .field("puuid", &AccountUser::puuid);
}

// The service spells this key "expiresAt" while the vault's record uses "expires_at"; the two must
// stay different.
strict_json::Record<SessionMetadata> json_record(strict_json::Tag<SessionMetadata>) {
    return strict_json::Record<SessionMetadata>("SessionMetadata")
        .field("expiresAt", &SessionMetadata::expires_at);
}

strict_json::Record<SessionWire> json_record(strict_json::Tag<SessionWire>) {
    return strict_json::Record<SessionWire>("SessionWire")
        .field("user", &SessionWire::user)
        .field("session", &SessionWire::session);
}

}  // namespace auth
