/*
 * Fetches the service's configuration over HTTPS, checks it and turns it into an AppConfig, and
 * owns the process-wide HTTPS clients. A check sends one GET, rules out transport failures, a
 * wrong status, a wrong content type and an incomplete body in that order, and only then hands the
 * body to parse_app_config. That step applies the size limit, the strict JSON records and the
 * version test, and a failure at any point yields one sentence and no partial configuration. The
 * API and catalog clients are separate static objects that start from the same settings and differ
 * in their time-outs.
 */
#include "native-core/backend.hpp"

#include <charconv>
#include <limits>

#include "native-core/base/panic.hpp"
#include "native-core/build_settings.hpp"

namespace backend {
namespace {

// Used for both a transfer stopped at the limit and a body refused by parse_app_config, so the
// user sees one sentence for either.
constexpr std::string_view kConfigTooLarge = "Production config response exceeded the size limit.";
constexpr std::string_view kConfigFormat = "Production returned an unexpected config format.";
constexpr std::string_view kConfigVersions = "Production returned invalid version metadata.";

}  // namespace

// The order of the fields is part of the format, because the array form goes by position: [1,
// true, false, true, false] reads as version 1 with google and apple on, riot and email_otp off.
// Reordering these lines would silently swap the sign-in methods.
strict_json::Record<DesktopAuth> json_record(strict_json::Tag<DesktopAuth>) {
    return strict_json::Record<DesktopAuth>("DesktopAuth")
        .field("version", &DesktopAuth::version)
        .field("google", &DesktopAuth::google)
        .field("riot", &DesktopAuth::riot)
        .field("apple", &DesktopAuth::apple)
        .field("emailOtp", &DesktopAuth::email_otp);
}

strict_json::Record<PlaySessionsCapability> json_record(strict_json::Tag<PlaySessionsCapability>) {
    return strict_json::Record<PlaySessionsCapability>("PlaySessionsCapability")
        .field("version", &PlaySessionsCapability::version);
}

strict_json::Record<DesktopMovementStepsCapability> json_record(
    strict_json::Tag<DesktopMovementStepsCapability>) {
    return strict_json::Record<DesktopMovementStepsCapability>("DesktopMovementStepsCapability")
        .field("version", &DesktopMovementStepsCapability::version);
}

// New sections belong at the end, since a value's position picks its field in the array form.
// ["1.0.0", true, false, "14.1.1"] fills the first four fields and leaves the three sections
// absent. Those four are not lenient, so a wrong type in one of them fails the whole read.
strict_json::Record<AppConfig> json_record(strict_json::Tag<AppConfig>) {
    using strict_json::Presence;
    // A section the program cannot read counts as absent: a newer service may
    // reshape it without breaking the rest of the configuration.
    return strict_json::Record<AppConfig>("AppConfig",
                                          {.array_form = strict_json::ArrayForm::trailing_optional})
        .field("minVersion", &AppConfig::min_version)
        .field("emailOtpEnabled", &AppConfig::email_otp_enabled)
        .field("riotOauthSignInEnabled", &AppConfig::riot_oauth_sign_in_enabled)
        .field("ddragonVersion", &AppConfig::ddragon_version)
        .field("desktopAuth", &AppConfig::desktop_auth, Presence::lenient)
        .field("playSessions", &AppConfig::play_sessions, Presence::lenient)
        .field("desktopMovementSteps", &AppConfig::desktop_movement_steps, Presence::lenient);
}

base::Result<AppConfig> parse_app_config(std::string_view body) {
    // The JSON limits hold the same maximum, but testing it here first gives an oversized body its
    // own sentence instead of the format one.
    if (body.size() > kReplyBodyLimit)
        return base::fail(std::string(kConfigTooLarge));
    auto config = strict_json::read<AppConfig>(body, kReplyJsonLimits);
    if (!config)
        return base::fail(std::string(kConfigFormat));
    // Both versions must pass, or the whole configuration is refused even if everything else was
    // readable.
    if (!parse_version(config->min_version) || !parse_version(config->ddragon_version)) {
        return base::fail(std::string(kConfigVersions));
    }
    return config;
}

bool parse_version(std::string_view text) {
    // Three numbers of ten digits, the length of 4294967295, and two dots make exactly 32
    // characters.
    if (text.size() > 32)
        return false;
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        // Without a further dot, find gives npos and substr takes all the remaining text, which is
        // the last part.
        const std::string_view part = text.substr(0, dot);
        // Must come before the sign test below, because front() on an empty view is undefined.
        if (part.empty())
            return false;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars alone would accept a leading minus for signed types and
        // stop at the first non-digit; demand that it consumed every byte.
        if (error != std::errc{} || end != part.data() + part.size() || part.front() == '-' ||
            part.front() == '+') {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return parts == 3;
}

bool is_json_content_type(std::optional<std::string_view> value) {
    if (!value || !https::is_header_text(*value))
        return false;
    // Parameters are dropped here, so "application/json; charset=utf-8" still matches. Without a
    // ";" the whole value is kept.
    std::string_view media = value->substr(0, value->find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return media == "application/json";
}

const std::string& api_origin() {
    return build_settings::current().api_origin;
}

// catalog_client also starts from these settings, so a change here reaches both clients.
https::ClientSettings api_client_settings() {
    https::ClientSettings settings;
    settings.origin = api_origin();
    settings.ca_file = build_settings::current().ca_file;
    settings.user_agent = std::string(kUserAgent);
    settings.connect_timeout = kApiConnectTimeout;
    settings.request_timeout = kApiRequestTimeout;
    return settings;
}

// The static initialiser runs once, and threads that arrive during it wait for its result. A
// malformed origin stops the program, whereas a null from build is stored and handed to every
// later caller, with no second attempt.
std::shared_ptr<const https::Client> api_client() {
    static const std::shared_ptr<const https::Client> client = [] {
        // The origin is fixed when the program is built; a malformed one is a
        // packaging mistake, not something a user can repair.
        base::check(https::is_https_origin(api_origin()),
                    "the compiled-in API origin must be an https origin without a path");
        return std::shared_ptr<const https::Client>(https::Client::build(api_client_settings()));
    }();
    return client;
}

std::shared_ptr<const https::Client> shared_api_client() {
    return api_client();
}

std::shared_ptr<const https::Client> catalog_client() {
    static const std::shared_ptr<const https::Client> client = [] {
        // Origin, CA file and user agent stay those of the API client; only the two time-outs are
        // replaced.
        auto settings = api_client_settings();
        settings.connect_timeout = kCatalogConnectTimeout;
        settings.request_timeout = kCatalogRequestTimeout;
        return std::shared_ptr<const https::Client>(https::Client::build(std::move(settings)));
    }();
    return client;
}

base::Result<AppConfig> check_production_blocking(const https::Client* client,
                                                  const https::Cancellation& cancel,
                                                  std::chrono::milliseconds timeout) {
    // api_client() can yield null, and the overload below passes that pointer on without looking
    // at it.
    if (client == nullptr)
        return base::fail("Could not initialize the production connection check.");
    https::Request request;
    request.method = https::Method::Get;
    request.url = client->origin() + "/app/config";
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = timeout;

    // Judges the reply by its head alone. The same two conditions are tested again after the
    // exchange, so that each refusal gets its own sentence.
    const auto wanted = [](const https::ReplyHead& head) {
        return head.status == 200 && is_json_content_type(head.first("Content-Type"));
    };
    https::Exchange exchange = client->perform(request, wanted, kReplyBodyLimit, cancel);
    // Comes first because the head is meaningful only once the exchange has not failed.
    if (exchange.failure) {
        switch (*exchange.failure) {
            case https::SendFailure::TimedOut:
                return base::fail("Production connection check timed out.");
            case https::SendFailure::Canceled:
                return base::fail(std::string(kCanceledSentence));
            default:
                return base::fail(
                    "Could not reach production. Check your network and TLS connection.");
        }
    }
    if (exchange.head.status != 200) {
        return base::fail("Production config returned HTTP " +
                          std::to_string(exchange.head.status) + ".");
    }
    if (!is_json_content_type(exchange.head.first("Content-Type"))) {
        return base::fail("Production config did not return JSON.");
    }
    // A good head does not mean a whole body. Anything but Complete stops here, so cut-off JSON is
    // never reported as a format error.
    switch (exchange.body_end) {
        case https::BodyEnd::Complete:
            break;
        case https::BodyEnd::TooLarge:
            return base::fail(std::string(kConfigTooLarge));
        case https::BodyEnd::Canceled:
            return base::fail(std::string(kCanceledSentence));
        default:
            return base::fail("Could not read production config within the request timeout.");
    }
    return parse_app_config(exchange.body);
}

base::Result<AppConfig> check_production_blocking(const https::Cancellation& cancel) {
    // The raw pointer stays valid for the call because the static shared_ptr in api_client keeps
    // the client alive.
    return check_production_blocking(api_client().get(), cancel);
}

}  // namespace backend
