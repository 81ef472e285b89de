// The signed release feed: its two records (the envelope and the manifest
// it carries), their verification in a fixed order with one sentence per
// failure, the rule for update URLs, semantic versions, and the per-channel
// trust record kept in the data folder.
//
// Pure functions of their inputs (the current time is a parameter): no
// files, no locks, no Qt, so the program, the developer tool and the fuzz
// target share them. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/result.hpp"

namespace updates {

inline constexpr std::string_view kFeedPath = "/beta/windows/x64/manifest.json";
inline constexpr std::string_view kChannel = "beta";
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kArchitecture = "x86_64";
inline constexpr std::string_view kIdentity = "com.walkora.desktop";
inline constexpr std::uint32_t kManifestSchema = 1;
inline constexpr std::uint64_t kArtifactSizeLimit = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxFeedBytes = 65'536;
inline constexpr std::size_t kMaxTrustBytes = 256;

// What the updater checks feeds and artifacts against; present only when
// the built-in verification key is usable.
struct UpdaterConfig {
    std::string feed_url;  // scheme, feed host, kFeedPath
    std::string channel{kChannel};
    base::Ed25519PublicKey verification_key{};
    std::uint64_t artifact_size_limit = kArtifactSizeLimit;
    bool plain_http_allowed = false;
    std::string user_agent;
};

// The feed document.
struct Envelope {
    std::string payload;    // standard base64 of the manifest's JSON bytes
    std::string signature;  // standard base64 of the Ed25519 signature over them
};

// The release manifest, as signed.
struct Manifest {
    std::uint32_t schema = 0;
    std::uint64_t sequence = 0;
    std::uint64_t expires_at_ms = 0;  // Unix ms; valid only before it
    std::string version;
    std::string channel;
    std::string platform;
    std::string architecture;
    std::string identity;
    std::string artifact_url;
    std::uint64_t artifact_bytes = 0;
    std::string artifact_sha256_base64;
};

// A feed that passed every check.
struct VerifiedRelease {
    Manifest manifest;
    base::Sha256Digest artifact_sha256{};
    base::Sha256Digest payload_sha256{};  // of the payload bytes as received
};

// The accepted trust state of one channel.
struct AcceptedTrust {
    std::uint64_t sequence = 0;
    std::string payload_sha256_base64;
};

// Strict readers and compact writers of the records above (every member
// required, unknown and repeated members refused, the array form in member
// order accepted). A failure carries a short reason for developers.
base::Result<Envelope> parse_envelope(std::string_view text);
base::Result<Manifest> parse_manifest(std::string_view text);
std::string write_envelope(const Envelope& envelope);
std::string write_manifest(const Manifest& manifest);
std::string write_accepted_trust(const AcceptedTrust& trust);

// A stored trust record that may be compared with: strict form, a sequence
// of at least 1 and a digest text that decodes to 32 bytes.
std::optional<AcceptedTrust> parse_accepted_trust(std::string_view text);

// "update-beta-trust.json" for the channel "beta" exactly, else
// "update-trust.json".
std::string_view trust_file_name(std::string_view channel);

// Verifies a feed body in order: envelope, payload and signature encodings,
// signature, manifest, artifact digest, applicability, expiry. The error is
// the sentence of the first failure.
base::Result<VerifiedRelease> verify_feed(std::string_view body, const UpdaterConfig& config,
                                          std::uint64_t now_ms);

// The checks of `verify_feed` that follow the signature, on the manifest's
// bytes as signed: manifest, artifact digest, applicability, expiry. The
// release tool runs them before it signs, so that it never signs a feed
// the program would refuse.
base::Result<VerifiedRelease> verify_manifest(std::string_view payload, const UpdaterConfig& config,
                                              std::uint64_t now_ms);

// Whether a manifest is meant for this program under `config` and has not
// expired at `now_ms`.
base::Status check_manifest_applies(const Manifest& manifest, const UpdaterConfig& config,
                                    std::uint64_t now_ms);

// Whether `url` parses as an absolute URL (WHATWG rules) without a user
// name or password, with a host, and with the scheme https (or http when
// `plain_http_allowed`).
bool is_allowed_artifact_url(std::string_view url, bool plain_http_allowed);

// The form of a URL that passed `is_allowed_artifact_url` which the HTTP
// client is given: the scheme in lower case followed by "//" whatever run of
// slashes the feed wrote (a feed may say "https:host/path"), empty
// credentials and the fragment left out, backslashes in the path made
// slashes, and spaces, controls and other bytes a URL may not carry
// percent-encoded.
std::string request_url(std::string_view url);

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, then optional "-pre.release"
// and "+build.metadata" identifiers.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Numbers first, then the pre-release (a release orders above its
    // pre-releases), then the build metadata (none orders lowest;
    // identifiers compare as numbers when both are numeric, numbers below
    // words, a longer list above its prefix).
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace updates
