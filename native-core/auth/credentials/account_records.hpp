// The account records of the service connection: the signed-in account,
// the saved session kept in the credential vault, the get-session reply
// and the two sign-in acknowledgements, with their JSON forms and the
// checks of whether a saved session is still usable. Pure functions of
// their inputs and the clock; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/credentials/session_credential.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace auth {

struct AccountUser {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> puuid;
    friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// The record kept in the credential vault. `expires_at` is the service's
// RFC 3339 session expiry as it was received.
struct SavedSession {
    SessionCredential cookie;
    AccountUser user;
    std::string expires_at;

    // The credential still has a header value now and the session's own
    // expiry lies in the future.
    bool is_usable(const base::Clock& clock) const;

    friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

struct SessionMetadata {
    std::string expires_at;  // "expiresAt" on the wire
};

// The get-session reply when the service knows the session.
struct SessionWire {
    AccountUser user;
    SessionMetadata session;
};

strict_json::Record<AccountUser> json_record(strict_json::Tag<AccountUser>);
strict_json::Record<SessionMetadata> json_record(strict_json::Tag<SessionMetadata>);
strict_json::Record<SessionWire> json_record(strict_json::Tag<SessionWire>);

// Whole Unix seconds of an RFC 3339 date-time with its offset (a fraction
// is allowed and dropped); none when the text is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// True only when the text parses and the current Unix second is strictly
// earlier.
bool is_future_timestamp(std::string_view text, const base::Clock& clock);

// The get-session reply: none for the JSON literal null, the record when it
// passes the length limits, else one of the two sentences.
base::Result<std::optional<SessionWire>> parse_session_response(std::string_view body);

// The vault's JSON form of a saved session, compact, keys in record order.
// None when a text cannot be encoded (it is not UTF-8). Reading allows 128
// levels of nesting.
std::optional<std::string> encode_saved_session(const SavedSession& session);
std::optional<SavedSession> decode_saved_session(std::string_view json);

// The 200 body of a sign-in request must be {"token": text}.
bool is_sign_in_acknowledgement(std::string_view body);
// The "success" flag of the reply to a code request; none when unreadable.
std::optional<bool> read_otp_acknowledgement(std::string_view body);

// Unix seconds of the clock's wall time.
std::int64_t unix_now_secs(const base::Clock& clock);

}  // namespace auth
