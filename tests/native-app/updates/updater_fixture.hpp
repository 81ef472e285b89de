// An updater over a temporary data folder, configured with a key made at
// test time, plain http and a clock the test moves.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "native-app/updates/feed_fixture.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/base/clock.hpp"
#include "support/temp_dir.hpp"

namespace update_fixture {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct UpdaterFixture {
    test_support::TempDir dir;
    FeedSigner signer;
    base::FakeClock clock{kNowMs};

    std::filesystem::path data() const { return dir.path() / "data"; }

    updates::UpdaterSettings settings(std::string channel = "beta") const {
        updates::UpdaterSettings s;
        s.verification_key_base64 = signer.key_base64();
        s.feed_origin = "http://127.0.0.1:9";
        s.plain_http_allowed = true;
        s.channel = std::move(channel);
        s.clock = &clock;
        return s;
    }

    std::pair<std::shared_ptr<updates::Updater>, updates::UpdateStatusReceiver> start(
        std::string channel = "beta") {
        std::filesystem::create_directories(data());
        return updates::init_updater_with(data(), settings(std::move(channel)));
    }

    // A verified release of `manifest`, signed by this fixture's key.
    updates::VerifiedRelease release(const nlohmann::ordered_json& manifest,
                                     std::string channel = "beta") const {
        auto config = config_for(signer);
        config.channel = std::move(channel);
        return *updates::verify_feed(signer.feed_of(manifest), config, kNowMs);
    }
};

// Puts the updater in `status` with `policy`, an installer staged (or not)
// that expires at `expires_at_ms`.
inline void stage(updates::Updater& updater, updates::UpdatePolicy policy,
                  updates::UpdateStatus status, bool staged = true,
                  std::uint64_t expires_at_ms = kNowMs + 60'000) {
    auto held = updater.lock_state();
    held->policy = policy;
    held->status = std::move(status);
    if (staged) {
        held->staged = updates::StagedUpdate{
            .version = "0.2.0",
            .path = updater.data_folder() / "updates" / "installer-5-1-2-3" / "Walkora Update.exe",
            .artifact_url = "https://downloads.walkora.invalid/a",
            .artifact_length = 1000,
            .artifact_sha256 = {},
            .expires_at_ms = expires_at_ms};
    } else {
        held->staged.reset();
    }
}

}  // namespace update_fixture
