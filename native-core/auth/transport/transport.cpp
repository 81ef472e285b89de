/*
 * Builds the requests of the desktop API, sends them on the calling thread and reads the replies.
 * A route becomes a method and URL, headers are added around it, and the whole is marked
 * unsendable if a path segment or header value is unfit. On the way back status, cookies and body
 * are kept apart, so a bad body does not hide the status. The readers parse the body as strict
 * JSON, and a workouts page is then checked for plausible values. The platform texts are worked
 * out once per process and shared by later requests.
 */
#include "native-core/auth/transport/transport.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "native-core/backend.hpp"
#include "native-core/base/version.hpp"
#include "native-core/platform/system_info.hpp"

namespace transport {
namespace {

constexpr std::string_view kNoTransport = "Could not initialize native sign-in transport.";
constexpr std::string_view kInvalidCookieHeader = "The server returned an invalid cookie header.";
constexpr std::string_view kNotJson =
    "Sign-in returned an unexpected response. The desktop rollout may not be ready.";
constexpr std::string_view kTooLarge = "Sign-in response exceeded the size limit.";
constexpr std::string_view kReadFailed = "Could not read sign-in response.";
constexpr std::string_view kAccountDataInvalid = "Account data was invalid. Retry later.";
constexpr std::string_view kWorkoutDataInvalid = "Workout data was invalid. Retry later.";

constexpr std::size_t kMaxOsVersionBytes = 64;
constexpr std::size_t kMaxDeviceModelBytes = 120;

constexpr std::string_view kBearerPrefix = "Bearer ";

// Bytes a path segment carries percent-encoded: controls, blanks, the bytes
// that end or restructure a path ("/", "\", "?", "#", "%") and the few that
// URLs never carry raw.
bool encode_in_segment(unsigned char b) {
    // The upper bound takes in DEL and the bytes of non-ASCII characters, so UTF-8 text is encoded
    // byte by byte: C3 A9 becomes %C3%A9.
    if (b <= 0x20 || b >= 0x7F)
        return true;
    return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(b)) != std::string_view::npos;
}

// Adds one path step, its slash included. A slash inside the segment is encoded, so "a/b" becomes
// "/a%2Fb" and cannot open a second step.
void append_segment(std::string& url, std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    url.push_back('/');
    for (char c : segment) {
        const auto b = static_cast<unsigned char>(c);
        if (encode_in_segment(b)) {
            url.push_back('%');
            url.push_back(kHex[b >> 4]);
            url.push_back(kHex[b & 0x0F]);
        } else {
            url.push_back(c);
        }
    }
}

// A segment that a URL resolver would fold away ("." and "..") or that would
// leave an empty path step: sending it would reach another path than the
// route's, with the user's credential on it.
bool escapes_route(std::string_view segment) {
    return segment.empty() || segment == "." || segment == "..";
}

struct RouteTarget {
    https::Method method = https::Method::Post;
    std::string url;
    bool valid = true;
};

// The defaults of RouteTarget fit the POST routes, so those set just a URL. The origin goes in
// front as it is and is expected without a trailing slash.
RouteTarget target_of(const std::string& origin, const ApiRoute::Variant& route) {
    RouteTarget t;
    // Shared by the first and the older pages. It opens the query with ?limit=20, which lets the
    // older page append &cursor= to it.
    const auto workouts = [&](std::string_view puuid) {
        t.method = https::Method::Get;
        t.url = origin;
        append_segment(t.url, "fitness");
        append_segment(t.url, "validated-workouts");
        append_segment(t.url, puuid);
        // Encoding does not touch dots, so ".." would come through append_segment unchanged; this
        // flag is what marks it. The URL is built either way.
        t.valid = !escapes_route(puuid);
        t.url += "?limit=20";
    };
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ApiRoute::ValidatedWorkouts>) {
                workouts(r.puuid);
            } else if constexpr (std::is_same_v<R, ApiRoute::OlderValidatedWorkouts>) {
                workouts(r.puuid);
                t.url += "&cursor=" + std::to_string(r.cursor);
            } else if constexpr (std::is_same_v<R, ApiRoute::SendVerificationOtp>) {
                t.url = origin + "/api/auth/email-otp/send-verification-otp";
            } else if constexpr (std::is_same_v<R, ApiRoute::SignInEmailOtp>) {
                t.url = origin + "/api/auth/sign-in/email-otp";
            } else if constexpr (std::is_same_v<R, ApiRoute::GetSession>) {
                t.method = https::Method::Get;
                t.url = origin + "/api/auth/get-session?disableCookieCache=true";
            } else if constexpr (std::is_same_v<R, ApiRoute::SignOut>) {
                t.url = origin + "/api/auth/sign-out";
            } else if constexpr (std::is_same_v<R, ApiRoute::ExchangeBrowserToken>) {
                t.url = origin + "/api/auth/electron/token";
            } else if constexpr (std::is_same_v<R, ApiRoute::Classify>) {
                t.url = origin + "/desktop/classification";
            } else if constexpr (std::is_same_v<R, ApiRoute::ClassifyEvidence>) {
                t.url = origin + "/desktop/classification/evidence";
            } else if constexpr (std::is_same_v<R, ApiRoute::PlaySessions>) {
                t.url = origin + "/play-sessions";
            } else if constexpr (std::is_same_v<R, ApiRoute::DesktopMovementSteps>) {
                t.url = origin + "/play-sessions/desktop-movement-steps";
            } else {
                // A route type added to the variant but not handled above fails to compile here,
                // instead of being sent to the feedback path.
                static_assert(std::is_same_v<R, ApiRoute::Feedback>);
                t.url = origin + "/feedback";
            }
        },
        route);
    return t;
}

bool is_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts 1 to 4294967295, leading zeros included. 4294967296 does not fit and makes from_chars
// report an error, and 0 is refused by the last test.
bool positive_u32(std::string_view text) {
    if (!is_ascii_digits(text))
        return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value != 0;
}

// Length of the Unicode white-space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text) {
    // Needs a non-empty text, since the first byte is read unchecked. The longer forms are tried
    // only when enough bytes remain.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D))
        return 1;
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        // U+0085 and U+00A0.
        if (b1 == 0x85 || b1 == 0xA0)
            return 2;
    }
    if (text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80)
            return 3;  // U+1680
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F)
            return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80)
            return 3;  // U+3000
    }
    return 0;
}

}  // namespace

// Writes compact JSON. With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the
// default handler would throw from this constructor.
JsonBody::JsonBody(const nlohmann::json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

// Keeps the keys in the order they were inserted, where the plain json type sorts them by name.
JsonBody::JsonBody(const nlohmann::ordered_json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

https::Request build_request(const https::Client& client, ApiRoute route,
                             std::optional<std::string> credential, std::optional<JsonBody> body) {
    return build_request(client, std::move(route), std::move(credential), std::move(body),
                         PlatformHeaders{os_version_text(), device_model_text()});
}

https::Request build_request(const https::Client& client, ApiRoute route,
                             std::optional<std::string> credential, std::optional<JsonBody> body,
                             const PlatformHeaders& platform) {
    // Must run before the route is taken apart: the account id is moved out of it further down.
    RouteTarget target = target_of(client.origin(), route.value);
    https::Request request;
    request.method = target.method;
    request.url = std::move(target.url);
    request.sendable = target.valid;

    auto& h = request.headers;
    h.push_back({"Accept", "application/json"});
    h.push_back({"Origin", std::string(kAppOrigin)});
    h.push_back({"X-App-Version", std::string(base::kAppVersion)});
    h.push_back({"X-App-Platform", std::string(kPlatform)});
    if (platform.os_version)
        h.push_back({"X-OS-Version", *platform.os_version});
    if (platform.device_model)
        h.push_back({"X-Device-Model", *platform.device_model});
    if (const auto* classify = std::get_if<ApiRoute::Classify>(&route.value)) {
        h.push_back({"X-Desktop-Classification-Policy", "game-70-v1"});
        h.push_back({"X-Desktop-Classification-Contract", "2"});
        h.push_back({"X-Desktop-Classification-Priority",
                     classify->background ? "background" : "foreground"});
        if (classify->lookup)
            h.push_back({"X-Desktop-Classification-Mode", "lookup"});
    }
    if (auto* steps = std::get_if<ApiRoute::DesktopMovementSteps>(&route.value)) {
        h.push_back({"X-Expected-Account-Id", std::move(steps->expected_account_id)});
    }
    if (credential) {
        // The form of the credential picks the header: "Bearer abc" goes whole into Authorization,
        // "name=value" into Cookie. The match is case-sensitive, so "bearer abc" would be sent as
        // a cookie.
        const bool bearer =
            credential->size() >= kBearerPrefix.size() &&
            std::string_view(*credential).substr(0, kBearerPrefix.size()) == kBearerPrefix;
        h.push_back({bearer ? "Authorization" : "Cookie", std::move(*credential)});
    }
    if (body) {
        h.push_back({"Content-Type", "application/json"});
        request.body = body->text();
    }
    // A line break in a credential or account id would end the header early
    // and let the rest pass as headers of its own.
    for (const auto& header : h) {
        // Runs after the last push_back, since a header added later would go unchecked. It can
        // only clear the flag, so an unfit route stays unsendable.
        if (!https::is_header_text(header.value))
            request.sendable = false;
    }
    return request;
}

// Fails as a whole when there is no client, the request was canceled or the exchange failed.
// Otherwise a response is returned with its status, and a body problem sits inside response.body.
// A 429 with an HTML body thus keeps its status, and describe_otp_failure can still say to wait.
base::Result<TransportResponse> send_request_blocking(const https::Client* client, ApiRoute route,
                                                      std::optional<std::string> credential,
                                                      std::optional<JsonBody> body,
                                                      const https::Cancellation& cancel) {
    if (client == nullptr)
        return base::fail(std::string(kNoTransport));
    const https::Request request =
        build_request(*client, std::move(route), std::move(credential), std::move(body));

    std::vector<std::string> set_cookies;
    bool invalid_cookie = false;
    bool json = false;
    const auto wanted = [&](const https::ReplyHead& head) {
        for (std::string_view value : head.all("Set-Cookie")) {
            if (https::is_header_text(value)) {
                set_cookies.emplace_back(value);
            } else {
                invalid_cookie = true;
            }
        }
        json = backend::is_json_content_type(head.first("Content-Type"));
        return !invalid_cookie && json;
    };
    https::Exchange exchange = client->perform(request, wanted, backend::kReplyBodyLimit, cancel);
    if (exchange.failure) {
        if (*exchange.failure == https::SendFailure::Canceled)
            return base::fail(std::string(kCanceledSentence));
        return base::fail(std::string(kUnreachableSentence));
    }

    TransportResponse response;
    response.status = exchange.head.status;
    response.set_cookies = std::move(set_cookies);
    // The cookie problem is reported ahead of the content type. body_end is consulted last,
    // because the body was wanted only when both tests passed.
    if (invalid_cookie) {
        response.body = base::fail(std::string(kInvalidCookieHeader));
    } else if (!json) {
        response.body = base::fail(std::string(kNotJson));
    } else {
        switch (exchange.body_end) {
            case https::BodyEnd::Complete:
                response.body = std::move(exchange.body);
                break;
            case https::BodyEnd::TooLarge:
                response.body = base::fail(std::string(kTooLarge));
                break;
            // A cancel in the middle of the body drops the status too, so callers see the same
            // failure as for a cancel before the reply.
            case https::BodyEnd::Canceled:
                return base::fail(std::string(kCanceledSentence));
            default:
                response.body = base::fail(std::string(kReadFailed));
                break;
        }
    }
    return response;
}

base::Result<TransportResponse> send_request_blocking(ApiRoute route,
                                                      std::optional<std::string> credential,
                                                      std::optional<JsonBody> body,
                                                      const https::Cancellation& cancel) {
    return send_request_blocking(backend::api_client().get(), std::move(route),
                                 std::move(credential), std::move(body), cancel);
}

// Computed on the first call and kept for the life of the process, a missing result included, so a
// failed read is not retried. C++ guarantees a single initialization even when threads race for
// it.
const std::optional<std::string>& os_version_text() {
    static const std::optional<std::string> text = []() -> std::optional<std::string> {
        const auto kernel = platform::kernel_version_text();
        if (!kernel)
            return std::nullopt;
        return os_version(*kernel, kPlatform);
    }();
    return text;
}

const std::optional<std::string>& device_model_text() {
    static const std::optional<std::string> text = device_model();
    return text;
}

// Accepts exactly "major (build)" for this platform and returns the text unchanged. For "10
// (19045)" the blank is at 2, the build starts at 4 and is 10 - 1 - 4 = 5 characters long.
std::optional<std::string> os_version(std::string_view text, std::string_view platform) {
    if (platform != kPlatform)
        return std::nullopt;
    if (text.size() > kMaxOsVersionBytes)
        return std::nullopt;
    const auto open = text.find(" (");
    if (open == std::string_view::npos || text.back() != ')')
        return std::nullopt;
    const std::string_view major = text.substr(0, open);
    const auto build_start = open + 2;
    // Keeps the length below from wrapping around. "10 ()" gets past this with an empty build,
    // which positive_u32 then refuses.
    if (build_start > text.size() - 1)
        return std::nullopt;
    const std::string_view build = text.substr(build_start, text.size() - 1 - build_start);
    if (!positive_u32(major) || !positive_u32(build))
        return std::nullopt;
    return std::string(text);
}

// A product name is required, a manufacturer is not: without one the text starts with the joining
// blank, which is dropped like other leading white space.
std::optional<std::string> device_model_from(const std::optional<platform::BiosNames>& names) {
    if (!names || !names->product)
        return std::nullopt;
    const std::string joined = names->manufacturer.value_or("") + " " + *names->product;

    // Runs of white space become single blanks; then only printable ASCII
    // stays, at most 120 characters of it.
    std::string single;
    std::string_view rest(joined);
    bool pending_blank = false;
    while (!rest.empty()) {
        if (const std::size_t ws = white_space_length(rest)) {
            // The blank is only noted here and written before the next visible byte, so white
            // space at either end leaves nothing: "  Acme   X1 " becomes "Acme X1".
            pending_blank = !single.empty();
            rest.remove_prefix(ws);
            continue;
        }
        if (pending_blank)
            single.push_back(' ');
        pending_blank = false;
        // Copies one byte even of a longer character. Its remaining bytes are 0x80 to 0xBF, which
        // cannot start a match in white_space_length.
        single.push_back(rest.front());
        rest.remove_prefix(1);
    }
    std::string model;
    for (char c : single) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E && model.size() < kMaxDeviceModelBytes)
            model.push_back(c);
    }
    while (!model.empty() && model.back() == ' ') model.pop_back();
    // Dropping characters can bare a blank at the front: a name that starts with an accented
    // letter and a blank, such as "é X1", leaves " X1".
    std::size_t start = 0;
    while (start < model.size() && model[start] == ' ') ++start;
    model.erase(0, start);
    if (model.empty())
        return std::nullopt;
    return model;
}

std::optional<std::string> device_model() {
    return device_model_from(platform::read_bios_names());
}

strict_json::Record<ErrorBody> json_record(strict_json::Tag<ErrorBody>) {
    return strict_json::Record<ErrorBody>("ErrorBody")
        .field("code", &ErrorBody::code)
        .field("error", &ErrorBody::error);
}

strict_json::Record<Acknowledgement> json_record(strict_json::Tag<Acknowledgement>) {
    return strict_json::Record<Acknowledgement>("Acknowledgement")
        .field("success", &Acknowledgement::success);
}

strict_json::Record<Workout> json_record(strict_json::Tag<Workout>) {
    return strict_json::Record<Workout>("Workout")
        .field("workoutUuid", &Workout::workout_uuid)
        .field("workoutType", &Workout::workout_type)
        .field("workoutStartTs", &Workout::workout_start_ts)
        .field("workoutEndTs", &Workout::workout_end_ts)
        .field("workoutDurationMinutes", &Workout::workout_duration_minutes)
        .field("totalOverlapMinutes", &Workout::total_overlap_minutes)
        .field("totalMatches", &Workout::total_matches)
        .field("top4Matches", &Workout::top4_matches);
}

strict_json::Record<Workouts> json_record(strict_json::Tag<Workouts>) {
    return strict_json::Record<Workouts>("Workouts",
                                         {.array_form = strict_json::ArrayForm::trailing_optional})
        .field("workouts", &Workouts::workouts)
        .field("totalWorkouts", &Workouts::total_workouts)
        .field("nextCursor", &Workouts::next_cursor);
}

base::Result<ErrorBody> read_error_body(std::string_view body) {
    return strict_json::read<ErrorBody>(body, backend::kReplyJsonLimits);
}

base::Result<Acknowledgement> read_acknowledgement(std::string_view body) {
    return strict_json::read<Acknowledgement>(body, backend::kReplyJsonLimits);
}

// The code in the body comes first, with "error" standing in when "code" is absent, so
// {"error":"INVALID_OTP"} and {"code":"INVALID_OTP"} read alike. The status is asked only when the
// code is not a known one: a 429 with TOO_MANY_ATTEMPTS tells the user to request a new code, not
// to wait.
std::string describe_otp_failure(const TransportResponse& response) {
    std::optional<std::string> code;
    if (response.body) {
        if (auto error_body = read_error_body(*response.body)) {
            code = error_body->code ? std::move(error_body->code) : std::move(error_body->error);
        }
    }
    if (code == "TOO_MANY_ATTEMPTS")
        return "Too many attempts. Request a new code.";
    if (code == "INVALID_OTP")
        return "That code is incorrect. Try again.";
    if (code == "OTP_EXPIRED")
        return "That code expired. Request a new code.";
    if (response.status == 429)
        return "Too many requests. Wait before trying again.";
    return "Sign-in was not accepted. Retry or request a new code.";
}

base::Result<Workouts> read_workouts(std::string_view body) {
    auto page = strict_json::read<Workouts>(body, backend::kReplyJsonLimits);
    if (!page)
        return base::fail(std::string(kAccountDataInvalid));
    return page;
}

// `cursor` is the one this page was requested with, empty for the first page. Requested with 50, a
// next cursor of 49 passes and 50 is refused.
base::Status check_workouts_page(const Workouts& page, std::optional<std::uint64_t> cursor) {
    const auto invalid = [] { return base::fail(std::string(kWorkoutDataInvalid)); };
    if (page.next_cursor) {
        // Cursors only go down; one that stays or climbs would page forever.
        if (*page.next_cursor == 0)
            return invalid();
        if (cursor && *page.next_cursor >= *cursor)
            return invalid();
    }
    for (const auto& w : page.workouts) {
        // The finite test is needed for NaN, which is not less than zero and would pass the second
        // test alone.
        const auto bad_minutes = [](double m) { return !std::isfinite(m) || m < 0.0; };
        if (bad_minutes(w.workout_duration_minutes) || bad_minutes(w.total_overlap_minutes))
            return invalid();
        if (w.workout_end_ts < w.workout_start_ts)
            return invalid();
    }
    return base::ok();
}

// Two sentences can come out: one for a body that does not parse, another for a page that parses
// but fails the checks.
base::Result<Workouts> read_workouts_page(std::string_view body,
                                          std::optional<std::uint64_t> cursor) {
    auto page = read_workouts(body);
    if (!page)
        return page;
    if (auto checked = check_workouts_page(*page, cursor); !checked)
        return base::fail(checked.error());
    return page;
}

// The host is derived once; the reference stays valid for the rest of the process.
const std::string& api_host() {
    static const std::string host = https::origin_host(backend::api_origin());
    return host;
}

}  // namespace transport
