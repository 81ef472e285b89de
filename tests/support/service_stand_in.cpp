/*
 * Imitates the online service over local HTTPS, so that a program can sign in, upload sessions and
 * steps, read standings and fetch a signed release manifest. The constructor binds paths to State
 * handlers; a request passes through a wrapper that calls the handler and then reports the answer
 * to the request sink. The handlers and the test-facing methods meet in one State guarded by one
 * mutex. Sign-in hands out a token in a cookie, an upload under that cookie stores sessions, and
 * steps can then be added to them. Standings and workouts are built from those stored sessions.
 */
#include "support/service_stand_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "native-app/updates/feed.hpp"
#include "native-core/application_metadata/identity.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/version.hpp"

namespace test_support {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Browsers accept a cookie whose name starts with __Secure- only from an https origin and with the
// Secure attribute, which both cookie builders below set.
constexpr std::string_view kCookieName = "__Secure-better-auth.session_token";
// Seven days, 604'800 seconds: the life of a token in the map and the Max-Age of its cookie, so
// both run out together.
constexpr std::chrono::seconds kSessionLifetime{7 * 24 * 3600};
// A token replaced by rotation still counts for a while: a reply lost to a
// crash before the program stored the new cookie must not sign it out.
constexpr std::chrono::seconds kRotationGrace{300};
constexpr std::chrono::seconds kEmailCodeLifetime{300};
constexpr int kEmailCodeAttempts = 3;
constexpr std::string_view kCallbackPrefix = "com.walkora.desktop://auth/callback#token=";

// A 2×2 opaque green RGBA picture.
constexpr std::array<unsigned char, 74> kPicture{
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72,
    0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xb0,
    0xd9, 0x5c, 0xf8, 0x1f, 0x84, 0x19, 0x60, 0x0c, 0x00, 0x51, 0x60, 0x09, 0x7d, 0x07, 0x86,
    0x6a, 0xed, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

// Maps random bytes onto the 62 characters by remainder: byte 65 gives index 3, 'D'. A length of
// 32 is used for session tokens and browser codes.
std::string random_alnum(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> bytes(length);
    base::fill_random(bytes);
    std::string text;
    for (const auto b : bytes) text.push_back(kAlphabet[b % kAlphabet.size()]);
    return text;
}

std::string random_digits(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    base::fill_random(bytes);
    std::string text;
    for (const auto b : bytes) text.push_back(static_cast<char>('0' + b % 10));
    return text;
}

// The text is cut to the length strftime reports. That length is 0 when the result does not fit in
// the 40 characters, giving an empty string; the longest format used here needs 24 and the
// terminator.
std::string utc_text(Clock::time_point at, const char* format) {
    const std::time_t seconds = Clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 40> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), format, &parts);
    return std::string(text.data(), length);
}

HttpResponse json_reply(int status, const OrderedJson& body) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body.dump();
    return response;
}

HttpResponse refusal(int status, std::string_view code, std::string_view message) {
    return json_reply(status, OrderedJson{{"code", code}, {"error", message}});
}

// Parses with exceptions turned off, so malformed or empty input comes back as a discarded value
// and then as none. A body holding just null is valid JSON and passes, which is why callers that
// need fields check is_object as well.
std::optional<Json> body_json(const HttpRequest& request) {
    Json value = Json::parse(request.body, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// The value of one query parameter, as sent.
std::optional<std::string> query_value(const HttpRequest& request, std::string_view name) {
    const auto mark = request.target.find('?');
    if (mark == std::string::npos)
        return std::nullopt;
    std::string_view query = std::string_view(request.target).substr(mark + 1);
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const auto equals = pair.find('=');
        // A name without '=' counts as present and empty: for '?steps&type=minutes', 'steps'
        // yields empty text while 'cursor' yields none. The first match wins.
        if (pair.substr(0, equals) == name)
            return std::string(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The session token of the request's Cookie header, if any.
std::optional<std::string> session_token(const HttpRequest& request) {
    for (const auto& header : request.headers_named("Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            const auto end = rest.find(';');
            const std::string_view pair = rest.substr(0, end);
            // Splits at the first '=' so a value that holds further ones stays whole. A piece
            // without '=' is passed over.
            const auto equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == kCookieName)
                return std::string(pair.substr(equals + 1));
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    return std::nullopt;
}

std::string session_cookie(std::string_view token) {
    return fmt::format("{}={}; Path=/; Max-Age={}; Secure; HttpOnly; SameSite=Lax", kCookieName,
                       token, kSessionLifetime.count());
}

// A browser drops a stored cookie when one with the same name and path arrives with Max-Age=0, so
// both must match session_cookie.
std::string removed_cookie() {
    return fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", kCookieName);
}

// Asks for the type first because get_ref throws on another one; a missing field, read as null, is
// simply no match.
bool is_one_of(const Json& value, std::initializer_list<std::string_view> texts) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return t == text; });
}

// The length is passed explicitly because the picture holds zero bytes, at which a string built
// from the pointer alone would end.
std::string picture() {
    return std::string(reinterpret_cast<const char*>(kPicture.data()), kPicture.size());
}

}  // namespace

// What the handlers and the test share, guarded by mutex. Handlers lock it themselves where they
// touch it, while the helpers account_for, new_token, signed_in, session and signed_in_reply
// expect it held already; std::mutex is not recursive, so a helper that locked again would hang.
// The maps compare with less<>, which lets a string_view be looked up without building a string.
struct ServiceStandIn::State {
    struct Token {
        std::string account_id;
        Clock::time_point expires;
    };
    // A pending code for one address. failed counts wrong guesses and starts over when a new code
    // replaces this one.
    struct EmailCode {
        std::string code;
        Clock::time_point expires;
        int failed = 0;
    };
    // What the sign-in page was opened with, kept until its one exchange: state and challenge must
    // match then, and provider picks the account.
    struct BrowserCode {
        std::string state;
        std::string challenge;
        std::string provider;
    };
    struct Release {
        std::string version;
        std::string url;
        std::uint64_t bytes = 0;
        std::string sha256;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string origin;
    std::vector<StandInGame> games;
    bool steps_offered = true;
    std::optional<Release> release;
    std::function<void(std::string_view, std::string_view)> code_sink;
    std::function<void(const HttpRequest&, int)> request_sink;
    std::map<std::string, StandInAccount, std::less<>> accounts;  // by id
    std::map<std::string, Token, std::less<>> tokens;
    std::map<std::string, EmailCode, std::less<>> email_codes;  // by address
    std::optional<std::string> last_email;
    std::map<std::string, BrowserCode, std::less<>> browser_codes;
    std::vector<StandInSession> sessions;
    // Per session, the step intervals received, as (start, end, steps).
    std::map<std::string, std::set<std::array<std::uint64_t, 3>>, std::less<>> intervals;
    std::uint64_t feed_sequence = now_ms();

    // The account of `email`, made on its first sign-in. Under the lock.
    const StandInAccount& account_for(const std::string& email) {
        for (const auto& [id, account] : accounts)
            if (account.email == email)
                return account;
        const std::size_t n = accounts.size() + 1;
        StandInAccount account{.id = fmt::format("stand-in-account-{}", n),
                               .name = email.substr(0, email.find('@')),
                               .email = email,
                               .puuid = fmt::format("stand-in-puuid-{}", n)};
        return accounts.emplace(account.id, account).first->second;
    }

    // A new session token for the account. Under the lock.
    std::string new_token(const std::string& account_id) {
        std::string token = random_alnum(32);
        tokens[token] = Token{account_id, Clock::now() + kSessionLifetime};
        return token;
    }

    // The account the request's cookie signs in, if the token is live. Under
    // the lock.
    const StandInAccount* signed_in(const HttpRequest& request) const {
        const auto token = session_token(request);
        if (!token)
            return nullptr;
        const auto it = tokens.find(*token);
        // A token ends at its expiry instant, not after it. An expired one stays in the map and
        // merely stops counting.
        if (it == tokens.end() || it->second.expires <= Clock::now())
            return nullptr;
        const auto account = accounts.find(it->second.account_id);
        return account == accounts.end() ? nullptr : &account->second;
    }

    // Finds a stored session by id across accounts, or null. The pointer is good until sessions
    // grows, since push_back may move the elements, and the lock must be held.
    StandInSession* session(std::string_view id) {
        for (auto& s : sessions)
            if (s.id == id)
                return &s;
        return nullptr;
    }

    // The sign-in reply: the confirmation body and a new session cookie.
    // Under the lock.
    HttpResponse signed_in_reply(const StandInAccount& account) {
        const std::string token = new_token(account.id);
        HttpResponse response =
            json_reply(200, OrderedJson{{"token", token},
                                        {"user", {{"id", account.id}, {"email", account.email}}}});
        response.headers.push_back({"Set-Cookie", session_cookie(token)});
        return response;
    }

    HttpResponse config(const HttpRequest&) {
        std::lock_guard lock(mutex);
        OrderedJson body{{"minVersion", "0.0.1"},
                         {"emailOtpEnabled", true},
                         {"riotOauthSignInEnabled", true},
                         {"ddragonVersion", "14.1.1"},
                         {"desktopAuth",
                          {{"version", 1},
                           {"google", true},
                           {"riot", true},
                           {"apple", true},
                           {"emailOtp", true}}},
                         {"playSessions", {{"version", 1}}}};
        if (steps_offered)
            body["desktopMovementSteps"] = {{"version", 1}};
        return json_reply(200, body);
    }

    HttpResponse send_email_code(const HttpRequest& request) {
        auto body = body_json(request);  // missing keys read as null
        // is_object comes first because looking up a name in an array, number or string throws.
        // body is left non-const for a reason too: operator[] then inserts null for a missing key,
        // while on a const value a missing key is undefined.
        if (!body || !body->is_object() || !(*body)["email"].is_string() ||
            (*body)["type"] != "sign-in")
            return refusal(400, "VALIDATION_ERROR", "Invalid body");
        const std::string email = (*body)["email"];
        if (email.find('@') == std::string::npos)
            return refusal(400, "INVALID_EMAIL", "Invalid email");
        const std::string code = random_digits(6);
        std::function<void(std::string_view, std::string_view)> sink;
        {
            std::lock_guard lock(mutex);
            // Replaces an earlier code for the address, so that one stops working, and gives the
            // new one three fresh attempts.
            email_codes[email] = EmailCode{code, Clock::now() + kEmailCodeLifetime, 0};
            last_email = email;
            sink = code_sink;
        }
        changed.notify_all();
        // Called without the lock: a sink that asks email_code for the code would otherwise hang
        // on the mutex.
        if (sink)
            sink(email, code);
        return json_reply(200, OrderedJson{{"success", true}});
    }

    HttpResponse verify_email_code(const HttpRequest& request) {
        auto body = body_json(request);  // missing keys read as null
        if (!body || !body->is_object() || !(*body)["email"].is_string() ||
            !(*body)["otp"].is_string())
            return refusal(400, "VALIDATION_ERROR", "Invalid body");
        const std::string email = (*body)["email"];
        const std::string otp = (*body)["otp"];
        std::lock_guard lock(mutex);
        const auto it = email_codes.find(email);
        if (it == email_codes.end())
            return refusal(401, "INVALID_OTP", "Invalid OTP");
        // Expiry is tested before the digits, so a late code reports OTP_EXPIRED even when it is
        // wrong, and does so once: after the erase the next try finds nothing and gets
        // INVALID_OTP.
        if (it->second.expires <= Clock::now()) {
            email_codes.erase(it);
            return refusal(401, "OTP_EXPIRED", "OTP expired");
        }
        if (it->second.code != otp) {
            // Guesses one and two leave failed at 1 and 2 and answer 401; the third reaches the
            // limit, answers 403 and removes the code, so the right digits fail afterwards too
            // until a new code is sent.
            if (++it->second.failed >= kEmailCodeAttempts) {
                email_codes.erase(it);
                return refusal(403, "TOO_MANY_ATTEMPTS", "Too many attempts");
            }
            return refusal(401, "INVALID_OTP", "Invalid OTP");
        }
        email_codes.erase(it);  // a code signs in once
        return signed_in_reply(account_for(email));
    }

    // Plays the whole browser part in one request: there is no form to fill in, the code is issued
    // at once and the redirect carries it to the program. state is handed back inside the
    // envelope, which lets the receiver compare it with its own attempt.
    HttpResponse browser_page(const HttpRequest& request) {
        const auto state = query_value(request, "state");
        const auto challenge = query_value(request, "code_challenge");
        const auto provider = query_value(request, "provider");
        if (!state || state->empty() || !challenge || challenge->empty())
            return refusal(400, "INVALID_REQUEST", "state and code_challenge are required");
        const std::string code = random_alnum(32);
        {
            std::lock_guard lock(mutex);
            browser_codes[code] = BrowserCode{*state, *challenge, provider.value_or("google")};
        }
        const std::string envelope = Json{{"identifier", code}, {"state", *state}}.dump();
        // The unpadded base64url text uses letters, digits, '-' and '_', so it stands in the
        // fragment and in the href below without escaping.
        const std::string callback = std::string(kCallbackPrefix) +
                                     base::base64url_encode_unpadded(base::as_bytes(envelope));
        HttpResponse response;
        response.status = 302;
        response.headers = {{"Location", callback}, {"Content-Type", "text/html; charset=utf-8"}};
        // The body matters when the redirect does not open the program: the code shown is the
        // envelope's identifier, the same value the exchange takes as token.
        response.body = fmt::format(
            "<!doctype html><title>Walkora sign-in</title><p>Signed in. If the companion did not "
            "open, enter this code in it: <code>{}</code></p><p><a href=\"{}\">Open the "
            "companion</a></p>\n",
            code, callback);
        return response;
    }

    HttpResponse exchange_browser_code(const HttpRequest& request) {
        auto body = body_json(request);  // missing keys read as null
        if (!body || !body->is_object() || !(*body)["token"].is_string() ||
            !(*body)["state"].is_string() || !(*body)["code_verifier"].is_string())
            return refusal(400, "VALIDATION_ERROR", "Invalid body");
        const std::string code = (*body)["token"];
        const std::string verifier = (*body)["code_verifier"];
        std::lock_guard lock(mutex);
        const auto it = browser_codes.find(code);
        if (it == browser_codes.end())
            return refusal(400, "INVALID_TOKEN", "Unknown or used code");
        const BrowserCode issued = it->second;
        browser_codes.erase(it);  // one exchange per code, right or wrong
        // The S256 form of PKCE: the page received base64url(SHA-256(verifier)), and hashing the
        // verifier sent now must give the same 43 characters.
        const std::string challenge = base::base64url_encode_unpadded(base::sha256(verifier));
        if (issued.state != (*body)["state"] || issued.challenge != challenge)
            return refusal(400, "INVALID_TOKEN", "The code does not match this sign-in");
        // The account hangs on the provider alone, so repeated sign-ins through one provider reach
        // the same account.
        return signed_in_reply(account_for(issued.provider + "-player@walkora.test"));
    }

    HttpResponse get_session(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        const StandInAccount* account = signed_in(request);
        if (account == nullptr)
            return json_reply(200, nullptr);
        // The cookie rotates: a new token, the old one ends after a grace.
        auto& old = tokens[*session_token(request)];
        // min keeps a token that is already ending from gaining time: with 100 seconds left it
        // stays at 100, while one with days left drops to 300. Without it, asking again with an
        // old cookie would prolong that cookie.
        old.expires = std::min(old.expires, Clock::now() + kRotationGrace);
        const std::string token = new_token(account->id);
        const auto expires = Clock::now() + kSessionLifetime;
        OrderedJson user{{"id", account->id},
                         {"name", account->name},
                         {"email", account->email},
                         {"puuid", account->puuid}};
        HttpResponse response = json_reply(
            200,
            OrderedJson{{"user", user},
                        {"session", {{"expiresAt", utc_text(expires, "%Y-%m-%dT%H:%M:%S.000Z")}}}});
        response.headers.push_back({"Set-Cookie", session_cookie(token)});
        return response;
    }

    // ---- Sessions and steps ----

    HttpResponse upload_sessions(const HttpRequest& request) {
        auto body = body_json(request);  // missing keys read as null
        std::unique_lock lock(mutex);
        const StandInAccount* account = signed_in(request);
        // Signing in is judged before the body, so a malformed upload without a live cookie gets
        // 401, not 400.
        if (account == nullptr)
            return refusal(401, "UNAUTHORIZED", "Sign in first");
        if (!body || !body->is_object() || (*body)["schemaVersion"] != 1 ||
            (*body)["source"] != "desktop" || !(*body)["deviceId"].is_string() ||
            !(*body)["sessions"].is_array())
            return refusal(400, "VALIDATION_ERROR", "Invalid upload");
        OrderedJson accepted = OrderedJson::array();
        OrderedJson known = OrderedJson::array();
        OrderedJson rejected = OrderedJson::array();
        for (Json item : (*body)["sessions"]) {
            if (!item.is_object() || !item["id"].is_string())
                return refusal(400, "VALIDATION_ERROR", "A session without an id");
            const std::string id = item["id"];
            if (StandInSession* stored = session(id)) {
                // A session the service has is never stored twice.
                ++stored->repeated_uploads;
                // An id that occurs twice in one upload lands here the second time, provided the
                // first was valid and so has been stored by then.
                known.push_back(id);
                continue;
            }
            // The tests run left to right, and the type tests guard the gets after them, which
            // would throw on another type. is_number_unsigned turns away negative numbers and
            // fractions such as 5.0. An end equal to the start passes; an end before it fails,
            // which keeps the unsigned subtraction in standings and workouts from wrapping round.
            const bool valid =
                item["title"].is_string() && !item["title"].get_ref<const std::string&>().empty() &&
                is_one_of(item["titleSource"],
                          {"catalog", "steam", "epic", "metadata", "correction"}) &&
                item["startedAtMs"].is_number_unsigned() &&
                item["endedAtMs"].is_number_unsigned() &&
                item["endedAtMs"].get<std::uint64_t>() >=
                    item["startedAtMs"].get<std::uint64_t>() &&
                is_one_of(item["endReason"], {"user_stopped", "process_exited", "companion_closed",
                                              "interrupted", "switched"});
            if (!valid) {
                // A rejected session is not stored, so the same id can be accepted later with
                // corrected fields.
                rejected.push_back(id);
                continue;
            }
            sessions.push_back(StandInSession{.id = id,
                                              .account_id = account->id,
                                              .device_id = (*body)["deviceId"],
                                              .title = item["title"],
                                              .title_source = item["titleSource"],
                                              .started_at_ms = item["startedAtMs"],
                                              .ended_at_ms = item["endedAtMs"],
                                              .end_reason = item["endReason"]});
            accepted.push_back(id);
        }
        lock.unlock();
        changed.notify_all();
        return json_reply(
            200, OrderedJson{{"accepted", accepted}, {"known", known}, {"rejected", rejected}});
    }

    HttpResponse upload_steps(const HttpRequest& request) {
        auto body = body_json(request);  // missing keys read as null
        std::unique_lock lock(mutex);
        const StandInAccount* account = signed_in(request);
        if (account == nullptr)
            return refusal(401, "UNAUTHORIZED", "Sign in first");
        // The sender names the account it expects to be signed in as; if the cookie belongs to
        // another one, nothing is added to either.
        if (request.header("X-Expected-Account-Id") != account->id)
            return refusal(409, "ACCOUNT_MISMATCH", "Signed in to another account");
        if (!body || !body->is_object() || (*body)["schemaVersion"] != 1 ||
            !(*body)["id"].is_string() || !(*body)["intervals"].is_array() ||
            (*body)["intervals"].empty())
            return refusal(400, "VALIDATION_ERROR", "Invalid step upload");
        const std::string id = (*body)["id"];
        StandInSession* stored = session(id);
        // A session of another account gets the same answer as an unknown id. The session upload
        // must therefore come before its steps.
        if (stored == nullptr || stored->account_id != account->id)
            return refusal(409, "UNKNOWN_SESSION", "No such session of this account");
        // Gathers the checked intervals first, so one invalid entry refuses the upload before
        // anything has been added.
        std::vector<std::array<std::uint64_t, 3>> received;
        for (Json item : (*body)["intervals"]) {
            if (!item.is_object() || !item["startedAtMs"].is_number_unsigned() ||
                !item["endedAtMs"].is_number_unsigned() || !item["steps"].is_number_unsigned() ||
                item["endedAtMs"].get<std::uint64_t>() < item["startedAtMs"].get<std::uint64_t>())
                return refusal(400, "VALIDATION_ERROR", "Invalid interval");
            received.push_back({item["startedAtMs"].get<std::uint64_t>(),
                                item["endedAtMs"].get<std::uint64_t>(),
                                item["steps"].get<std::uint64_t>()});
        }
        auto& kept = intervals[id];
        for (const auto& interval : received) {
            // An interval sent again (a reply lost) counts once.
            if (kept.insert(interval).second) {
                ++stored->step_intervals;
                // Repeats are told by the whole triple: (0, 60000, 100) sent twice adds 100 steps
                // once, while (0, 60000, 120) is a different entry and adds 120 more.
                stored->steps += interval[2];
            }
        }
        lock.unlock();
        changed.notify_all();
        // accepted counts the intervals received, repeats included, so sending three again answers
        // 3 although no steps are added.
        return json_reply(
            200, OrderedJson{{"schemaVersion", 1}, {"id", id}, {"accepted", received.size()}});
    }

    // ---- Standings and workouts ----

    HttpResponse standings(const HttpRequest& request) {
        const auto type = query_value(request, "type");
        if (type != "minutes" && type != "steps")
            return refusal(400, "VALIDATION_ERROR", "Unknown standings type");
        const bool steps = type == "steps";
        struct Row {
            std::string puuid, name;
            double minutes = 0, steps = 0;
        };
        std::vector<Row> rows{{"stand-in-neighbour-1", "Treadmill Tess", 412, 51'200},
                              {"stand-in-neighbour-2", "Pacing Pat", 96, 11'800}};
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, account] : accounts) {
                Row row{account.puuid, account.name, 0, 0};
                for (const auto& s : sessions) {
                    if (s.account_id != id)
                        continue;
                    row.minutes += static_cast<double>(s.ended_at_ms - s.started_at_ms) / 60'000.0;
                    row.steps += static_cast<double>(s.steps);
                }
                rows.push_back(row);
            }
        }
        // Highest first. Being stable, the sort leaves equal rows as they were added, the fixed
        // rows before the accounts, and the ranks below still differ: two rows with equal values
        // get, say, 3 and 4.
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            return steps ? a.steps > b.steps : a.minutes > b.minutes;
        });
        OrderedJson entries = OrderedJson::array();
        // At most 100 rows are sent, while totalCount gives the full number.
        for (std::size_t i = 0; i < rows.size() && i < 100; ++i) {
            const Row& row = rows[i];
            entries.push_back(OrderedJson{{"rank", i + 1},
                                          {"puuid", row.puuid},
                                          {"gameName", row.name},
                                          {"tagLine", "WALK"},
                                          {"region", "euw"},
                                          {"validatedMinutes", row.minutes},
                                          {"totalSteps", row.steps},
                                          {"tftTier", "GOLD"},
                                          {"tftDivision", "II"},
                                          {"tftLP", 40},
                                          {"workoutStreak", 1},
                                          {"verified", true},
                                          {"top4Ratio", 0.5},
                                          {"top4Matches", 2},
                                          {"totalValidatedMatches", 4},
                                          {"profileHidden", false},
                                          {"companionSpecies", nullptr},
                                          {"companionContentId", nullptr}});
        }
        // One reading of the clock serves both texts, so month and lastUpdated cannot fall on
        // different sides of a month's end.
        const auto now = Clock::now();
        return json_reply(200, OrderedJson{{"month", utc_text(now, "%Y-%m")},
                                           {"type", *type},
                                           {"lastUpdated", utc_text(now, "%Y-%m-%dT%H:%M:%SZ")},
                                           {"totalCount", rows.size()},
                                           {"entries", entries}});
    }

    // One page of 20 workouts, newest first: each stored session of the
    // account is one validated workout; the cursor is the index to go on
    // from.
    HttpResponse workouts(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        const StandInAccount* account = signed_in(request);
        if (account == nullptr)
            return refusal(401, "UNAUTHORIZED", "Sign in first");
        // The last path segment names the player; the route is registered as a tree because that
        // segment varies.
        const std::string puuid = request.path.substr(request.path.rfind('/') + 1);
        if (puuid != account->puuid)
            return refusal(403, "FORBIDDEN", "Another player's workouts");
        // Newest means stored last: the walk goes backwards over the order of upload and does not
        // look at start times. The pointers stay good because the lock is held to the end.
        std::vector<const StandInSession*> own;
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
            if (it->account_id == account->id)
                own.push_back(&*it);
        std::size_t from = 0;
        // The cursor counts from the oldest end. With 45 workouts the first page sends 25, so the
        // next starts at 45 - 25 = 20 and sends 5, and the third starts at 40 and sends none. A
        // session stored in between makes it 46 - 25 = 21, the same workout as before. A cursor
        // above the size starts at 0.
        if (const auto cursor = query_value(request, "cursor"))
            from = own.size() - std::min<std::size_t>(own.size(), std::stoull(*cursor));
        OrderedJson page = OrderedJson::array();
        for (std::size_t i = from; i < own.size() && i < from + 20; ++i) {
            const StandInSession& s = *own[i];
            // Times go out in whole seconds, the rest cut off (61'999 ms gives 61), but durations
            // are taken from the milliseconds and keep their fraction.
            page.push_back(
                OrderedJson{{"workoutUuid", s.id},
                            {"workoutType", "walking_pad"},
                            {"workoutStartTs", s.started_at_ms / 1000},
                            {"workoutEndTs", s.ended_at_ms / 1000},
                            {"workoutDurationMinutes",
                             static_cast<double>(s.ended_at_ms - s.started_at_ms) / 60'000.0},
                            {"totalOverlapMinutes",
                             static_cast<double>(s.ended_at_ms - s.started_at_ms) / 60'000.0},
                            {"totalMatches", 1},
                            {"top4Matches", 1}});
        }
        OrderedJson body{{"workouts", page}, {"totalWorkouts", own.size()}};
        // The cursor counts the workouts still older than this page.
        if (from + 20 < own.size())
            body["nextCursor"] = own.size() - (from + 20);
        return json_reply(200, body);
    }

    // ---- Classification ----

    // Every application is "unknown" to the stand-in: the games it knows are
    // those of its catalog. The decision names the application by the digest
    // of the metadata sent, as the service does.
    HttpResponse classify(const HttpRequest& request) {
        {
            std::lock_guard lock(mutex);
            if (signed_in(request) == nullptr)
                return refusal(401, "UNAUTHORIZED", "Sign in first");
        }
        auto body = body_json(request);  // missing keys read as null
        if (!body || !body->is_object())
            return refusal(400, "VALIDATION_ERROR", "Not JSON");
        // The document, or the metadata alone.
        const Json& sent = body->contains("metadata") ? (*body)["metadata"] : *body;
        // Treats a missing key and a value of another type alike, as none. The contains test is
        // also what makes sent[key] valid, since sent is const and a missing key there is
        // undefined.
        const auto text = [&](const char* key) -> std::optional<std::string> {
            if (!sent.contains(key) || !sent[key].is_string())
                return std::nullopt;
            return sent[key].get<std::string>();
        };
        if (!sent.is_object() || !text("platform") || !text("executable"))
            return refusal(400, "VALIDATION_ERROR", "Invalid metadata");
        application_metadata::Metadata metadata;
        metadata.platform = *text("platform");
        metadata.executable = *text("executable");
        metadata.product = text("product");
        metadata.publisher = text("publisher");
        metadata.bundle_id = text("bundleId");
        metadata.app_version = text("appVersion");
        return json_reply(200,
                          OrderedJson{{"version", 1},
                                      {"identity", application_metadata::identity_digest(metadata)},
                                      {"category", "unknown"},
                                      {"confidence", 0.0},
                                      {"expiresAt", now_ms() / 1000 + 24 * 3600},
                                      {"source", "inference"},
                                      {"inputTokens", 0}});
    }

    // ---- Catalog, telemetry, feed, artwork ----

    // The catalog document, with an entity tag that changes with the games.
    HttpResponse game_catalog(const HttpRequest& request) {
        OrderedJson entries = OrderedJson::array();
        {
            std::lock_guard lock(mutex);
            for (const auto& game : games)
                entries.push_back(
                    OrderedJson::array({"windows", game.file_name, game.title, "game"}));
        }
        // The tag hashes the entries alone: fetchedAt moves with the clock, and a tag over the
        // whole body would stop matching If-None-Match. Setting the same games in the same order
        // gives the same tag.
        const std::string etag =
            "\"" + base::base64url_encode_unpadded(base::sha256(entries.dump())) + "\"";
        if (request.header("If-None-Match") == etag)
            return HttpResponse{.status = 304, .headers = {{"ETag", etag}}};
        HttpResponse response =
            json_reply(200, OrderedJson{{"version", 1},
                                        {"source", "walkora-stand-in"},
                                        {"fetchedAt", now_ms()},
                                        {"attribution", "Local stand-in of the Walkora service"},
                                        {"entries", entries},
                                        {"aliases", OrderedJson::array()}});
        response.headers.push_back({"ETag", etag});
        return response;
    }

    HttpResponse acknowledge(const HttpRequest& request) {
        if (!body_json(request))
            return refusal(400, "VALIDATION_ERROR", "Not JSON");
        return json_reply(200, OrderedJson{{"success", true}});
    }

    HttpResponse release_feed(const HttpRequest&) {
        std::lock_guard lock(mutex);
        updates::Manifest manifest;
        manifest.schema = updates::kManifestSchema;
        manifest.sequence = feed_sequence;
        // Thirty days in milliseconds is 2'592'000'000, more than a 32-bit int holds, hence the
        // ULL on the first factor.
        manifest.expires_at_ms = now_ms() + 30ULL * 24 * 3600 * 1000;
        manifest.channel = std::string(updates::kChannel);
        manifest.platform = std::string(updates::kPlatform);
        manifest.architecture = std::string(updates::kArchitecture);
        manifest.identity = std::string(updates::kIdentity);
        if (release) {
            manifest.version = release->version;
            manifest.artifact_url = release->url;
            manifest.artifact_bytes = release->bytes;
            manifest.artifact_sha256_base64 = release->sha256;
        } else {
            // The program's own version: nothing newer to offer.
            manifest.version = std::string(base::kAppVersion);
            manifest.artifact_url = origin + "/artifacts/walkora-" + manifest.version;
            manifest.artifact_bytes = 1;
            manifest.artifact_sha256_base64 =
                base::base64_encode(base::sha256(std::string_view("-")));
        }
        const std::string payload = updates::write_manifest(manifest);
        const auto seed_bytes = base::base64_decode(WALKORA_STAND_IN_UPDATE_SEED);
        base::Ed25519Seed seed{};
        // A seed that does not decode, or decodes to another length, answers 500; the copy below
        // relies on the two sizes being equal.
        if (!seed_bytes || seed_bytes->size() != seed.size())
            return HttpResponse{.status = 500};
        std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
        // The signature covers the payload's exact bytes, and the envelope carries those same
        // bytes in base64. Writing the manifest a second time for the envelope could give other
        // text and break the match.
        const auto signature = base::sign_ed25519(base::as_bytes(payload), seed);
        HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = updates::write_envelope(updates::Envelope{
            base::base64_encode(base::as_bytes(payload)), base::base64_encode(signature)});
        return response;
    }

    HttpResponse artwork(const HttpRequest& request) {
        HttpResponse response;
        // Paths are told apart by their ending, so whatever precedes it under /latest/ makes no
        // difference: the companions list is empty, a .png gets the one picture, and the rest gets
        // 404.
        if (request.path.ends_with("/v1/companions.json")) {
            response.headers = {{"Content-Type", "application/json"}};
            response.body = "[]";
            return response;
        }
        if (!request.path.ends_with(".png"))
            return HttpResponse{.status = 404};
        response.headers = {{"Content-Type", "image/png"}};
        response.body = picture();
        return response;
    }

    // Succeeds without a live cookie too, and the removal cookie goes out in either case.
    HttpResponse sign_out(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        if (const auto token = session_token(request)) {
            // Every token of the account ends: the service forgets the session.
            const auto it = tokens.find(*token);
            if (it != tokens.end()) {
                // Copied before the erase: the predicate needs the id after the entry behind it is
                // gone.
                const std::string account_id = it->second.account_id;
                std::erase_if(tokens,
                              [&](const auto& t) { return t.second.account_id == account_id; });
            }
        }
        HttpResponse response = json_reply(200, OrderedJson{{"success", true}});
        response.headers.push_back({"Set-Cookie", removed_cookie()});
        return response;
    }
};

ServiceStandIn::ServiceStandIn(std::uint16_t port)
    : server_(std::make_unique<HttpServer>(HttpServer::Scheme::https, port)),
      state_(std::make_shared<State>()) {
    state_->origin = server_->origin();
    // Every handler runs while the stand-in lives, and reports what it
    // answered to the request sink, if any.
    const auto serve =
        [weak = std::weak_ptr<State>(state_)](HttpResponse (State::*member)(const HttpRequest&)) {
            return [weak, member](const HttpRequest& request) {
                // Handlers hold State weakly, so a request after State is gone answers 503 instead
                // of touching freed memory, and the shared_ptr taken here keeps State alive for
                // the length of the call.
                const auto state = weak.lock();
                if (!state)
                    return HttpResponse{.status = 503};
                HttpResponse response = ((*state).*member)(request);
                std::function<void(const HttpRequest&, int)> sink;
                {
                    std::lock_guard lock(state->mutex);
                    sink = state->request_sink;
                }
                if (sink)
                    sink(request, response.status);
                return response;
            };
        };
    auto& server = *server_;
    server.handle("GET", "/app/config", serve(&State::config));
    server.handle("POST", "/api/auth/email-otp/send-verification-otp",
                  serve(&State::send_email_code));
    server.handle("POST", "/api/auth/sign-in/email-otp", serve(&State::verify_email_code));
    server.handle("GET", "/desktop/auth", serve(&State::browser_page));
    server.handle("POST", "/api/auth/electron/token", serve(&State::exchange_browser_code));
    server.handle("GET", "/api/auth/get-session", serve(&State::get_session));
    server.handle("POST", "/api/auth/sign-out", serve(&State::sign_out));
    server.handle("POST", "/play-sessions", serve(&State::upload_sessions));
    server.handle("POST", "/play-sessions/desktop-movement-steps", serve(&State::upload_steps));
    server.handle("GET", "/fitness/leaderboard/global", serve(&State::standings));
    server.handle_tree("GET", "/fitness/validated-workouts/", serve(&State::workouts));
    server.handle("POST", "/desktop/classification", serve(&State::classify));
    server.handle("POST", "/desktop/classification/evidence", serve(&State::classify));
    server.handle("GET", "/desktop/game-catalog", serve(&State::game_catalog));
    server.handle("POST", "/events/track", serve(&State::acknowledge));
    server.handle("POST", "/feedback", serve(&State::acknowledge));
    server.handle("GET", std::string(updates::kFeedPath), serve(&State::release_feed));
    server.handle_tree("GET", "/latest/", serve(&State::artwork));
}

ServiceStandIn::~ServiceStandIn() {
    stop();
}

std::string ServiceStandIn::origin() const {
    return server_->origin();
}

std::uint16_t ServiceStandIn::port() const {
    return server_->port();
}

const std::filesystem::path& ServiceStandIn::ca_file() const {
    return server_->ca_file();
}

// Copies to a neighbour file and renames it into place, so whoever waits for `to` sees the whole
// certificate or no new file. A false result after a failed copy leaves `to` untouched.
bool ServiceStandIn::write_ca_file(const std::filesystem::path& to) const {
    std::error_code error;
    // A failure here is not checked by itself: the copy into a missing directory fails in turn and
    // sets error.
    if (to.has_parent_path())
        std::filesystem::create_directories(to.parent_path(), error);
    const std::filesystem::path partial = to.string() + ".partial";
    std::filesystem::copy_file(ca_file(), partial,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return false;
    std::filesystem::rename(partial, to, error);
    return !error;
}

void ServiceStandIn::set_catalog_games(std::vector<StandInGame> games) {
    std::lock_guard lock(state_->mutex);
    state_->games = std::move(games);
}

// Takes effect with the next request for the configuration; upload_steps accepts steps either way.
void ServiceStandIn::set_step_sharing_offered(bool offered) {
    std::lock_guard lock(state_->mutex);
    state_->steps_offered = offered;
}

// Replaces an earlier release. Nothing is checked or signed here: release_feed builds and signs
// the manifest on each request, with the raised sequence.
void ServiceStandIn::publish_release(std::string version, std::string artifact_url,
                                     std::uint64_t artifact_bytes,
                                     std::string artifact_sha256_base64) {
    std::lock_guard lock(state_->mutex);
    state_->release = State::Release{std::move(version), std::move(artifact_url), artifact_bytes,
                                     std::move(artifact_sha256_base64)};
    ++state_->feed_sequence;
}

// An empty function turns the reports off. The sink runs inside the handling of the send request,
// before its reply, so a slow sink delays the answer.
void ServiceStandIn::on_email_code(
    std::function<void(std::string_view email, std::string_view code)> sink) {
    std::lock_guard lock(state_->mutex);
    state_->code_sink = std::move(sink);
}

void ServiceStandIn::on_request(std::function<void(const HttpRequest& request, int status)> sink) {
    std::lock_guard lock(state_->mutex);
    state_->request_sink = std::move(sink);
}

// Gives the pending code without looking at its expiry. None means that no code was sent or that
// it has been used, expired at a try or guessed wrong too often.
std::optional<std::string> ServiceStandIn::email_code(std::string_view email) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->email_codes.find(email);
    if (it == state_->email_codes.end())
        return std::nullopt;
    return it->second.code;
}

std::optional<std::string> ServiceStandIn::current_sign_in_code() const {
    std::string email;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->last_email)
            return std::nullopt;
        // The address is copied and the lock given up first, because email_code takes the same
        // mutex and a nested lock would hang.
        email = *state_->last_email;
    }
    return email_code(email);
}

std::vector<StandInAccount> ServiceStandIn::accounts() const {
    std::lock_guard lock(state_->mutex);
    std::vector<StandInAccount> out;
    for (const auto& [id, account] : state_->accounts) out.push_back(account);
    return out;
}

std::vector<StandInSession> ServiceStandIn::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions;
}

std::optional<StandInSession> ServiceStandIn::session(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    const StandInSession* found = state_->session(id);
    return found ? std::optional<StandInSession>(*found) : std::nullopt;
}

std::vector<HttpRequest> ServiceStandIn::requests() const {
    return server_->requests();
}

std::vector<HttpRequest> ServiceStandIn::requests_to(std::string_view path) const {
    auto all = server_->requests();
    std::erase_if(all, [&](const HttpRequest& r) { return r.path != path; });
    return all;
}

bool ServiceStandIn::wait_for_requests_to(std::string_view path, std::size_t count,
                                          std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
        // Asks for one request more than seen so far, so the loop can sleep until something new
        // arrives, in rounds of 200 ms that let it test the deadline. The check follows a wait, so
        // a limit of zero still gets one look, and the call can overrun its limit by about one
        // round.
        const auto all = server_->wait_for_requests(seen + 1, std::chrono::milliseconds(200));
        seen = all.size();
        const auto matching = static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const HttpRequest& r) { return r.path == path; }));
        if (matching >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// The predicate runs with the mutex held, so it must judge the vector it is given and not call
// methods that lock, which would hang. It is tested once before waiting, so sessions already there
// are enough, and the result is its last answer, false after the limit.
bool ServiceStandIn::wait_for_sessions(
    const std::function<bool(const std::vector<StandInSession>&)>& predicate,
    std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return predicate(state_->sessions); });
}

void ServiceStandIn::stop() {
    server_->stop();
}

}  // namespace test_support
