// An updater that talks to a local test server: the feed at its fixed path
// and an artifact made at test time, signed by the fixture's key, on a
// real runtime (the transfers run on its blocking pool).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "native-app/updates/updater.hpp"
#include "native-app/updates/updater_fixture.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/operations.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace update_fixture {

using namespace std::chrono_literals;

// The operations recorder of this test program, installed on first use.
inline operations::OperationsRecorder& recorder() {
    static operations::OperationsRecorder* const installed = [] {
        operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
        return operations::installed_recorder();
    }();
    return *installed;
}

using Record = std::tuple<operations::Operation, operations::Outcome, std::uint32_t>;

// The (operation, outcome, count) counters recorded so far; forgets them.
inline std::vector<Record> take_records() {
    auto aggregator = recorder().aggregator().lock();
    std::vector<Record> out;
    for (const auto& entry : aggregator->entries)
        out.emplace_back(entry.operation, entry.outcome, entry.count);
    aggregator->entries.clear();
    return out;
}

inline std::string artifact_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

struct NetworkFixture : UpdaterFixture {
    explicit NetworkFixture(
        test_support::HttpServer::Scheme scheme = test_support::HttpServer::Scheme::http)
        : server(scheme) {}

    // The server goes first, so no transfer is left waiting on it when the
    // runtime shuts down.
    rt::Runtime runtime;
    test_support::HttpServer server;
    std::string artifact = artifact_bytes(50'000);
    // Short enough for a stall test, far above what a healthy local
    // transfer needs.
    updates::UpdateTimeouts timeouts{
        .feed_response = 5s, .feed_body = 5s, .artifact_response = 5s, .artifact_inactivity = 5s};

    std::string digest_of(std::string_view bytes) const {
        base::Sha256 hasher;
        hasher.update(bytes);
        return base::base64_encode(hasher.finish());
    }

    // A newer release whose artifact is `artifact` at "/artifact".
    nlohmann::ordered_json manifest(std::uint64_t sequence = 5,
                                    std::string version = "0.2.0") const {
        auto m = good_manifest(sequence, std::move(version));
        m["artifactUrl"] = server.url("/artifact");
        m["artifactBytes"] = artifact.size();
        m["artifactSha256Base64"] = digest_of(artifact);
        return m;
    }

    updates::UpdaterConfig config() const {
        auto c = config_for(signer);
        c.plain_http_allowed = true;
        return c;
    }

    // The release as verified, for putting an offer in place directly.
    updates::VerifiedRelease verified(const nlohmann::ordered_json& m) const {
        return *updates::verify_feed(signer.feed_of(m), config(), kNowMs);
    }

    void serve_feed(const nlohmann::ordered_json& m) {
        server.handle("GET", std::string(updates::kFeedPath),
                      [body = signer.feed_of(m)](const auto&) {
                          return test_support::HttpResponse{.status = 200, .body = body};
                      });
    }
    void serve_artifact(test_support::HttpResponse response) {
        server.handle("GET", "/artifact", [response](const auto&) { return response; });
    }
    void serve_artifact() { serve_artifact({.status = 200, .body = artifact}); }

    std::pair<std::shared_ptr<updates::Updater>, updates::UpdateStatusReceiver> start_online(
        updates::UpdatePolicy policy) {
        std::filesystem::create_directories(data());
        auto s = settings();
        s.feed_origin = server.origin();
        s.plain_http_allowed = server.ca_file().empty();
        s.ca_file = server.ca_file().string();
        s.timeouts = timeouts;
        auto started = updates::init_updater_with(data(), s);
        started.first->lock_state()->policy = policy;
        return started;
    }

    // Puts `release` on offer with the status Available.
    static void offer(updates::Updater& updater, const updates::VerifiedRelease& release) {
        auto held = updater.lock_state();
        held->offer = release;
        held->status = updates::UpdateStatus::available(release.manifest.version);
    }

    // The names in the staging folder (none when it does not exist).
    std::set<std::string> staging_names() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(data() / "updates", error))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::size_t artifact_requests() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == "/artifact";
        return n;
    }
    std::size_t feed_requests() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == updates::kFeedPath;
        return n;
    }
};

}  // namespace update_fixture
