#include "native-app/updates/feed.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "native-app/updates/artifact_url.hpp"
#include "native-app/updates/semver.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"

namespace updates {

inline strict_json::Record<Envelope> json_record(strict_json::Tag<Envelope>) {
    return strict_json::Record<Envelope>("Envelope",
                                         {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("payload", &Envelope::payload)
        .field("signature", &Envelope::signature);
}

inline strict_json::Record<Manifest> json_record(strict_json::Tag<Manifest>) {
    return strict_json::Record<Manifest>("Manifest",
                                         {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("schema", &Manifest::schema)
        .field("sequence", &Manifest::sequence)
        .field("expiresAtMs", &Manifest::expires_at_ms)
        .field("version", &Manifest::version)
        .field("channel", &Manifest::channel)
        .field("platform", &Manifest::platform)
        .field("architecture", &Manifest::architecture)
        .field("identity", &Manifest::identity)
        .field("artifactUrl", &Manifest::artifact_url)
        .field("artifactBytes", &Manifest::artifact_bytes)
        .field("artifactSha256Base64", &Manifest::artifact_sha256_base64);
}

inline strict_json::Record<AcceptedTrust> json_record(strict_json::Tag<AcceptedTrust>) {
    return strict_json::Record<AcceptedTrust>("AcceptedTrust",
                                              {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("sequence", &AcceptedTrust::sequence)
        .field("payloadSha256Base64", &AcceptedTrust::payload_sha256_base64);
}

namespace {

constexpr strict_json::Limits kFeedLimits{.max_bytes = kMaxFeedBytes, .max_depth = 4};

constexpr std::string_view kEnvelopeInvalid = "The release feed envelope is invalid.";
constexpr std::string_view kPayloadEncodingInvalid =
    "The release feed payload encoding is invalid.";
constexpr std::string_view kSignatureEncodingInvalid =
    "The release feed signature encoding is invalid.";
constexpr std::string_view kSignatureInvalid = "The release feed signature is invalid.";
constexpr std::string_view kManifestInvalid = "The signed release manifest is invalid.";
constexpr std::string_view kDigestInvalid = "The signed artifact digest is invalid.";
constexpr std::string_view kManifestMismatch =
    "The signed release manifest does not match this application.";
constexpr std::string_view kFeedExpired =
    "The signed update feed has expired. Try again after it is refreshed.";

}  // namespace

// ---- records -----------------------------------------------------------------

base::Result<Envelope> parse_envelope(std::string_view text) {
    return strict_json::read<Envelope>(text, kFeedLimits);
}

base::Result<Manifest> parse_manifest(std::string_view text) {
    return strict_json::read<Manifest>(text, kFeedLimits);
}

std::string write_envelope(const Envelope& envelope) {
    return strict_json::write(envelope);
}

std::string write_manifest(const Manifest& manifest) {
    return strict_json::write(manifest);
}

std::string write_accepted_trust(const AcceptedTrust& trust) {
    return strict_json::write(trust);
}

std::optional<AcceptedTrust> parse_accepted_trust(std::string_view text) {
    auto trust =
        strict_json::read<AcceptedTrust>(text, {.max_bytes = kMaxTrustBytes, .max_depth = 4});
    if (!trust || trust->sequence == 0)
        return std::nullopt;
    const auto digest = base::base64_decode(trust->payload_sha256_base64);
    if (!digest || digest->size() != 32)
        return std::nullopt;
    return std::move(*trust);
}

std::string_view trust_file_name(std::string_view channel) {
    return channel == "beta" ? "update-beta-trust.json" : "update-trust.json";
}

// ---- verification --------------------------------------------------------------

base::Result<VerifiedRelease> verify_feed(std::string_view body, const UpdaterConfig& config,
                                          std::uint64_t now_ms) {
    const auto envelope = parse_envelope(body);
    if (!envelope)
        return base::fail(std::string(kEnvelopeInvalid));
    const auto payload = base::base64_decode(envelope->payload);
    if (!payload)
        return base::fail(std::string(kPayloadEncodingInvalid));
    const auto signature = base::base64_decode(envelope->signature);
    if (!signature)
        return base::fail(std::string(kSignatureEncodingInvalid));
    if (signature->size() != 64 ||
        !base::verify_ed25519(*payload, *signature, config.verification_key))
        return base::fail(std::string(kSignatureInvalid));

    // The manifest is read from exactly the bytes the signature covers.
    return verify_manifest(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), config,
        now_ms);
}

base::Result<VerifiedRelease> verify_manifest(std::string_view payload, const UpdaterConfig& config,
                                              std::uint64_t now_ms) {
    auto manifest = parse_manifest(payload);
    if (!manifest)
        return base::fail(std::string(kManifestInvalid));
    const auto digest = base::base64_decode(manifest->artifact_sha256_base64);
    if (!digest || digest->size() != 32)
        return base::fail(std::string(kDigestInvalid));
    if (auto applies = check_manifest_applies(*manifest, config, now_ms); !applies)
        return base::fail(std::move(applies).error());

    VerifiedRelease release;
    release.manifest = std::move(*manifest);
    std::copy(digest->begin(), digest->end(), release.artifact_sha256.begin());
    release.payload_sha256 = base::sha256(payload);
    return release;
}

base::Status check_manifest_applies(const Manifest& manifest, const UpdaterConfig& config,
                                    std::uint64_t now_ms) {
    const bool applies = manifest.schema == kManifestSchema && manifest.channel == config.channel &&
                         manifest.platform == kPlatform && manifest.architecture == kArchitecture &&
                         manifest.identity == kIdentity &&
                         parse_semver(manifest.version).has_value() && manifest.sequence != 0 &&
                         manifest.artifact_bytes != 0 &&
                         manifest.artifact_bytes <= config.artifact_size_limit &&
                         is_allowed_artifact_url(manifest.artifact_url, config.plain_http_allowed);
    if (!applies)
        return base::fail(std::string(kManifestMismatch));
    if (now_ms >= manifest.expires_at_ms)
        return base::fail(std::string(kFeedExpired));
    return base::ok();
}

}  // namespace updates
