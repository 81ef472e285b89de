// Signed release feeds made at test time: a fresh key pair per signer, a
// manifest that passes every check, and helpers that change one member.
// No private key is ever stored in the tree.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "native-app/updates/feed.hpp"
#include "native-core/base/bytes.hpp"

namespace update_fixture {

inline constexpr std::uint64_t kNowMs = 1'800'000'000'000ULL;

class FeedSigner {
  public:
    FeedSigner() {
        base::fill_random(seed_);
        key_ = base::ed25519_public_key(seed_);
    }
    const base::Ed25519PublicKey& key() const { return key_; }
    std::string key_base64() const { return base::base64_encode(key_); }

    std::string signature_base64(std::string_view payload) const {
        return base::base64_encode(base::sign_ed25519(base::as_bytes(payload), seed_));
    }
    // The feed body that carries exactly `payload`, signed.
    std::string feed(std::string_view payload) const {
        return updates::write_envelope(
            {base::base64_encode(base::as_bytes(payload)), signature_base64(payload)});
    }
    std::string feed_of(const nlohmann::ordered_json& manifest) const {
        return feed(std::string_view(manifest.dump()));
    }

  private:
    base::Ed25519Seed seed_{};
    base::Ed25519PublicKey key_{};
};

// The digest text of 32 bytes of `fill`.
inline std::string digest_base64(std::uint8_t fill = 7) {
    return base::base64_encode(base::Bytes(32, fill));
}

// A manifest that applies to this program and expires an hour after kNowMs.
inline nlohmann::ordered_json good_manifest(std::uint64_t sequence = 5,
                                            std::string version = "0.2.0") {
    return {{"schema", 1},
            {"sequence", sequence},
            {"expiresAtMs", kNowMs + 3'600'000},
            {"version", std::move(version)},
            {"channel", "beta"},
            {"platform", "windows"},
            {"architecture", "x86_64"},
            {"identity", "com.walkora.desktop"},
            {"artifactUrl", "https://downloads.walkora.invalid/Walkora%20Setup.exe"},
            {"artifactBytes", 1000},
            {"artifactSha256Base64", digest_base64()}};
}

inline updates::UpdaterConfig config_for(const FeedSigner& signer) {
    updates::UpdaterConfig config;
    config.feed_url = "https://updates.walkora.invalid/beta/windows/x64/manifest.json";
    config.verification_key = signer.key();
    return config;
}

}  // namespace update_fixture
