// The service's client configuration and the process-wide values every
// request to the service shares: the HTTPS client of the API, the catalog
// client, the OS version and device model header texts. Also the production
// connection check and lower-case hex text.
//
// Callers: the transport (every account-task send), the account host's
// production check, the host's own connection check and standings load, the
// sync loop, the catalog refresh and the telemetry sender.
//
// The shared values are built once, on first use, under function-local
// once-initialisation; later reads take no lock. `check_production_blocking`
// blocks on the network and runs on the blocking pool only. Parsing is pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/https/client.hpp"

namespace backend {

inline constexpr std::string_view kUserAgent = "Walkora-Companion/0.1.0";
// The service's API origin, set when the program is built
// (`build_settings::current`).
const std::string& api_origin();

inline constexpr std::chrono::milliseconds kApiConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kApiRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kCatalogConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kCatalogRequestTimeout{60'000};
// Whole-request time-out of GET "/app/config".
inline constexpr std::chrono::milliseconds kConfigTimeout{8'000};

// Largest reply body the service's JSON replies may have, inclusive.
inline constexpr std::size_t kReplyBodyLimit = 131'072;
// How every JSON reply of the service is read: the body limit above and
// at most 128 levels of nesting.
inline constexpr strict_json::Limits kReplyJsonLimits{.max_bytes = kReplyBodyLimit,
                                                      .max_depth = 128};

// ---- Client configuration ("/app/config") ----

struct DesktopAuth {
    std::uint32_t version = 0;
    bool google = false;
    bool riot = false;
    bool apple = false;
    bool email_otp = false;
    bool operator==(const DesktopAuth&) const = default;
};

struct PlaySessionsCapability {
    std::uint32_t version = 0;
    bool operator==(const PlaySessionsCapability&) const = default;
};

struct DesktopMovementStepsCapability {
    std::uint32_t version = 0;
    bool operator==(const DesktopMovementStepsCapability&) const = default;
};

struct AppConfig {
    std::string min_version;
    bool email_otp_enabled = false;
    bool riot_oauth_sign_in_enabled = false;
    std::string ddragon_version;
    // Each section is absent when the service left it out or sent a shape
    // this program cannot read; the rest of the configuration still counts.
    std::optional<DesktopAuth> desktop_auth;
    std::optional<PlaySessionsCapability> play_sessions;
    std::optional<DesktopMovementStepsCapability> desktop_movement_steps;
};

// The JSON forms: unknown keys skipped, a key given twice refused, each
// record also read as an array of its values in field order (the four
// leading values of the configuration at least, the sections exactly).
strict_json::Record<DesktopAuth> json_record(strict_json::Tag<DesktopAuth>);
strict_json::Record<PlaySessionsCapability> json_record(strict_json::Tag<PlaySessionsCapability>);
strict_json::Record<DesktopMovementStepsCapability> json_record(
    strict_json::Tag<DesktopMovementStepsCapability>);
strict_json::Record<AppConfig> json_record(strict_json::Tag<AppConfig>);

// Reads the body of GET "/app/config". Sentences: "Production config response
// exceeded the size limit.", "Production returned an unexpected config
// format.", "Production returned invalid version metadata.".
base::Result<AppConfig> parse_app_config(std::string_view body);

// Whether `text` is a version of three dot-separated unsigned 32-bit decimal
// numbers, at most 32 bytes long.
bool parse_version(std::string_view text);

// Whether a Content-Type value, cut at its first ";" and trimmed, is exactly
// "application/json". A missing value or one that is not header text is not.
bool is_json_content_type(std::optional<std::string_view> value);

// ---- Shared clients and platform header values ----

// The settings of the API client: the compiled-in origin, the user agent,
// 3 s to connect, 10 s for a whole request, the system trust store.
https::ClientSettings api_client_settings();

// The API client, built on first use; null for the rest of the process when
// it could not be built.
std::shared_ptr<const https::Client> api_client();
// The same client, for services outside the account task.
std::shared_ptr<const https::Client> shared_api_client();
// The catalog download's client: 5 s to connect, 60 s for a whole request.
std::shared_ptr<const https::Client> catalog_client();

// What a caller's cancellation ends a request to the service with.
inline constexpr std::string_view kCanceledSentence = "Sign-in request canceled.";

// ---- Production connection check ----

// GET "/app/config" with only the Accept header, no credential, 8 s in all.
// Yields the whole configuration: the sign-in methods and capabilities the
// host shows, the capabilities the sync loop gates its uploads on, the
// `desktopAuth` section the account task checks. Blocking: run it on the
// blocking pool. The overload without a client uses the shared API client
// and the 8-second time-out; tests pass their own of both.
base::Result<AppConfig> check_production_blocking(
    const https::Client* client, const https::Cancellation& cancel,
    std::chrono::milliseconds timeout = kConfigTimeout);
base::Result<AppConfig> check_production_blocking(const https::Cancellation& cancel);

}  // namespace backend
