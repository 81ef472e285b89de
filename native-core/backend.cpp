#include "backend.hpp"

#include <charconv>
#include <limits>

#include "auth/transport.hpp"
#include "base/bytes.hpp"
#include "base/panic.hpp"
#include "platform/system_info.hpp"

namespace backend {
namespace {

constexpr std::string_view kConfigTooLarge = "Production config response exceeded the size limit.";
constexpr std::string_view kConfigFormat = "Production returned an unexpected config format.";
constexpr std::string_view kConfigVersions = "Production returned invalid version metadata.";

template <class Record>
std::optional<Record> lenient(const wire_json::Value* field,
                              base::Result<Record> (*reader)(const wire_json::Value&)) {
    // A section the program cannot read counts as absent: a newer service may
    // reshape it without breaking the rest of the configuration.
    if (field == nullptr) return std::nullopt;
    auto record = reader(*field);
    if (!record) return std::nullopt;
    return *record;
}

base::Result<std::uint32_t> version_field(const wire_json::Value* field) {
    if (field == nullptr) return base::fail("missing field `version`");
    if (field->kind == wire_json::Value::Kind::Signed) return base::fail("invalid value: negative version");
    if (field->kind != wire_json::Value::Kind::Unsigned) return base::fail("invalid type: version");
    const auto version = wire_json::read_u32(field);
    if (!version) return base::fail("invalid value: version out of range");
    return *version;
}

}  // namespace

std::string to_lower_hex(std::span<const std::uint8_t> bytes) { return base::to_lower_hex(bytes); }

std::string to_lower_hex(std::string_view bytes) { return base::to_lower_hex(bytes); }

base::Result<DesktopAuth> read_desktop_auth(const wire_json::Value& value) {
    if (value.kind == wire_json::Value::Kind::Array && value.items.size() != 5) {
        return base::fail("invalid length " + std::to_string(value.items.size()) +
                          ", expected struct DesktopAuth with 5 elements");
    }
    auto fields = wire_json::record_fields(value, {"version", "google", "riot", "apple", "emailOtp"}, 5);
    if (!fields) return base::fail(fields.error());
    const auto& f = *fields;
    DesktopAuth auth;
    auto version = version_field(f[0]);
    if (!version) return base::fail(version.error());
    auth.version = *version;
    bool* flags[] = {&auth.google, &auth.riot, &auth.apple, &auth.email_otp};
    for (std::size_t i = 0; i < 4; ++i) {
        if (f[i + 1] == nullptr) return base::fail("missing field");
        const auto flag = wire_json::read_bool(f[i + 1]);
        if (!flag) return base::fail("invalid type: expected a boolean");
        *flags[i] = *flag;
    }
    return auth;
}

namespace {

base::Result<std::uint32_t> read_capability_version(const wire_json::Value& value,
                                                    std::string_view record_name) {
    if (value.kind == wire_json::Value::Kind::Array && value.items.size() != 1) {
        return base::fail("invalid length " + std::to_string(value.items.size()) + ", expected struct " +
                          std::string(record_name) + " with 1 element");
    }
    auto fields = wire_json::record_fields(value, {"version"}, 1);
    if (!fields) return base::fail(fields.error());
    return version_field((*fields)[0]);
}

}  // namespace

base::Result<PlaySessionsCapability> read_play_sessions_capability(const wire_json::Value& value) {
    auto version = read_capability_version(value, "PlaySessionsCapability");
    if (!version) return base::fail(version.error());
    return PlaySessionsCapability{*version};
}

base::Result<DesktopMovementStepsCapability> read_desktop_movement_steps_capability(
    const wire_json::Value& value) {
    auto version = read_capability_version(value, "DesktopMovementStepsCapability");
    if (!version) return base::fail(version.error());
    return DesktopMovementStepsCapability{*version};
}

base::Result<AppConfig> parse_app_config(std::string_view body) {
    if (body.size() > kReplyBodyLimit) return base::fail(std::string(kConfigTooLarge));
    auto document = wire_json::parse(body);
    if (!document) return base::fail(std::string(kConfigFormat));
    auto fields = wire_json::record_fields(
        *document,
        {"minVersion", "emailOtpEnabled", "riotOauthSignInEnabled", "ddragonVersion", "desktopAuth",
         "playSessions", "desktopMovementSteps"},
        4);
    if (!fields) return base::fail(std::string(kConfigFormat));
    const auto& f = *fields;

    AppConfig config;
    auto min_version = wire_json::read_text(f[0]);
    auto email_otp = wire_json::read_bool(f[1]);
    auto riot_oauth = wire_json::read_bool(f[2]);
    auto ddragon_version = wire_json::read_text(f[3]);
    if (!min_version || !email_otp || !riot_oauth || !ddragon_version) {
        return base::fail(std::string(kConfigFormat));
    }
    config.min_version = std::move(*min_version);
    config.email_otp_enabled = *email_otp;
    config.riot_oauth_sign_in_enabled = *riot_oauth;
    config.ddragon_version = std::move(*ddragon_version);
    config.desktop_auth = lenient(f[4], &read_desktop_auth);
    config.play_sessions = lenient(f[5], &read_play_sessions_capability);
    config.desktop_movement_steps = lenient(f[6], &read_desktop_movement_steps_capability);

    if (!parse_version(config.min_version) || !parse_version(config.ddragon_version)) {
        return base::fail(std::string(kConfigVersions));
    }
    return config;
}

bool parse_version(std::string_view text) {
    if (text.size() > 32) return false;
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) return false;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars alone would accept a leading minus for signed types and
        // stop at the first non-digit; demand that it consumed every byte.
        if (error != std::errc{} || end != part.data() + part.size() || part.front() == '-' ||
            part.front() == '+') {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 3;
}

bool is_json_content_type(std::optional<std::string_view> value) {
    if (!value || !https::is_header_text(*value)) return false;
    std::string_view media = value->substr(0, value->find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return media == "application/json";
}

https::ClientSettings api_client_settings() {
    https::ClientSettings settings;
    settings.origin = std::string(kApiOrigin);
    settings.user_agent = std::string(kUserAgent);
    settings.connect_timeout = kApiConnectTimeout;
    settings.request_timeout = kApiRequestTimeout;
    return settings;
}

std::shared_ptr<const https::Client> api_client() {
    static const std::shared_ptr<const https::Client> client = [] {
        // The origin is fixed when the program is built; a malformed one is a
        // packaging mistake, not something a user can repair.
        base::check(https::is_https_origin(kApiOrigin),
                    "the compiled-in API origin must be an https origin without a path");
        return std::shared_ptr<const https::Client>(https::Client::build(api_client_settings()));
    }();
    return client;
}

std::shared_ptr<const https::Client> shared_api_client() { return api_client(); }

std::shared_ptr<const https::Client> catalog_client() {
    static const std::shared_ptr<const https::Client> client = [] {
        auto settings = api_client_settings();
        settings.connect_timeout = kCatalogConnectTimeout;
        settings.request_timeout = kCatalogRequestTimeout;
        return std::shared_ptr<const https::Client>(https::Client::build(std::move(settings)));
    }();
    return client;
}

const std::optional<std::string>& os_version_text() {
    static const std::optional<std::string> text = []() -> std::optional<std::string> {
        const auto kernel = platform::kernel_version_text();
        if (!kernel) return std::nullopt;
        return transport::os_version(*kernel, "windows");
    }();
    return text;
}

const std::optional<std::string>& device_model_text() {
    static const std::optional<std::string> text = transport::device_model();
    return text;
}

base::Result<std::optional<DesktopAuth>> check_production_blocking(const https::Client* client,
                                                                   const https::Cancellation& cancel,
                                                                   std::chrono::milliseconds timeout) {
    if (client == nullptr) return base::fail("Could not initialize the production connection check.");
    https::Request request;
    request.method = https::Method::Get;
    request.url = client->origin() + "/app/config";
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = timeout;

    const auto wanted = [](const https::ReplyHead& head) {
        return head.status == 200 && is_json_content_type(head.first("Content-Type"));
    };
    https::Exchange exchange = client->perform(request, wanted, kReplyBodyLimit, cancel);
    if (exchange.failure) {
        switch (*exchange.failure) {
            case https::SendFailure::TimedOut: return base::fail("Production connection check timed out.");
            case https::SendFailure::Canceled: return base::fail(std::string(transport::kCanceledSentence));
            default: return base::fail("Could not reach production. Check your network and TLS connection.");
        }
    }
    if (exchange.head.status != 200) {
        return base::fail("Production config returned HTTP " + std::to_string(exchange.head.status) + ".");
    }
    if (!is_json_content_type(exchange.head.first("Content-Type"))) {
        return base::fail("Production config did not return JSON.");
    }
    switch (exchange.body_end) {
        case https::BodyEnd::Complete: break;
        case https::BodyEnd::TooLarge: return base::fail(std::string(kConfigTooLarge));
        case https::BodyEnd::Canceled: return base::fail(std::string(transport::kCanceledSentence));
        default: return base::fail("Could not read production config within the request timeout.");
    }
    auto config = parse_app_config(exchange.body);
    if (!config) return base::fail(config.error());
    return std::move(config->desktop_auth);
}

base::Result<std::optional<DesktopAuth>> check_production_blocking(const https::Cancellation& cancel) {
    return check_production_blocking(api_client().get(), cancel);
}

}  // namespace backend
