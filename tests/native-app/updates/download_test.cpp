#include "native-app/updates/download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "native-app/updates/network_fixture.hpp"

namespace {
namespace download_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpResponse;
using update_fixture::kNowMs;
using update_fixture::NetworkFixture;
using updates::UpdatePolicy;
using updates::UpdateStatus;

bool download(NetworkFixture& f, const std::shared_ptr<updates::Updater>& updater,
              bool user_requested = true) {
    return f.runtime.block_on(updates::download_update(updater, user_requested, false));
}

TEST(DownloadUpdate, StagesTheSignedBytesWithOrWithoutContentLength) {
    struct Case {
        const char* name;
        bool until_close;
    };
    for (const Case c : {Case{"with Content-Length", false}, Case{"until close", true}}) {
        NetworkFixture f;
        f.serve_artifact({.status = 200, .body = f.artifact, .body_until_close = c.until_close});
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        const auto release = f.verified(f.manifest());
        NetworkFixture::offer(*updater, release);

        EXPECT_FALSE(download(f, updater)) << c.name;

        const auto staged = updater->lock_state()->staged;
        ASSERT_TRUE(staged) << c.name;
        EXPECT_EQ(update_fixture::read_file(staged->path), f.artifact) << c.name;
        EXPECT_EQ(staged->path.filename(), "Walkora Update.exe");
        EXPECT_EQ(
            staged->path.parent_path().filename(),
            "installer-5-" + std::to_string(::getpid()) + "-" + std::to_string(kNowMs) + "-1");
        EXPECT_EQ(*staged, updates::staged_update_for(release, staged->path));
        EXPECT_FALSE(updater->lock_state()->offer) << c.name;
        EXPECT_EQ(receiver.peek(),
                  (updates::StatusPublication{UpdateStatus::downloaded("0.2.0"), true}))
            << c.name;
        // Only the installer folder is left: no partial file.
        EXPECT_EQ(f.staging_names().size(), 1u) << c.name;
        const auto request = f.server.requests().at(0);
        EXPECT_EQ(request.header("User-Agent"), "Walkora-Desktop/0.1.11");
    }
}

TEST(DownloadUpdate, RefusedArtifactsLeaveNothingStaged) {
    struct Case {
        const char* name;
        std::function<void(NetworkFixture&, nlohmann::ordered_json&)> prepare;
        std::string sentence;
    };
    const auto respond = [](HttpResponse response) {
        return
            [response](NetworkFixture& f, nlohmann::ordered_json&) { f.serve_artifact(response); };
    };
    const std::string bytes = update_fixture::artifact_bytes(50'000);
    const std::string unavailable = "The update artifact is unavailable.";
    const std::string unverified =
        "The update artifact failed signed length or digest verification.";
    const std::vector<Case> cases = {
        {"a redirect", respond({.status = 302, .headers = {{"Location", "/elsewhere"}}}),
         unavailable},
        {"a server error", respond({.status = 500}), unavailable},
        {"a declared length other than the signed one",
         respond({.status = 200, .body = bytes + "x"}),
         "The update artifact length does not match its signed manifest."},
        {"one byte short",
         respond({.status = 200, .body = bytes.substr(1), .body_until_close = true}), unverified},
        {"one byte long", respond({.status = 200, .body = bytes + "x", .body_until_close = true}),
         "The update artifact exceeded its signed size."},
        {"other bytes of the right length",
         [&](NetworkFixture& f, nlohmann::ordered_json& m) {
             f.serve_artifact({.status = 200, .body = bytes});
             m["artifactSha256Base64"] = update_fixture::digest_base64(9);
         },
         unverified},
        {"a connection lost part-way",
         respond({.status = 200,
                  .headers = {{"Content-Length", std::to_string(bytes.size())}},
                  .body = bytes.substr(0, 1000),
                  .close_connection = true}),
         "The update download was interrupted."},
        {"no head in time",
         [](NetworkFixture& f, nlohmann::ordered_json&) {
             f.timeouts.artifact_response = 200ms;
             f.serve_artifact({.status = 200,
                               .body = f.artifact,
                               .stall_before_headers = test_support::Stall()});
         },
         unavailable},
        {"a stall between chunks",
         [](NetworkFixture& f, nlohmann::ordered_json&) {
             f.timeouts.artifact_inactivity = 200ms;
             f.serve_artifact({.status = 200,
                               .body = f.artifact,
                               .stall_in_body = test_support::Stall(),
                               .stall_after_body_bytes = 1000});
         },
         "The update download stopped making progress."},
        {"an empty artifact",
         [](NetworkFixture& f, nlohmann::ordered_json& m) {
             f.serve_artifact();
             m["artifactBytes"] = 0;
         },
         "The update artifact size is outside the configured limit."},
        {"an artifact above the size limit",
         [](NetworkFixture& f, nlohmann::ordered_json& m) {
             f.serve_artifact();
             m["artifactBytes"] = updates::kArtifactSizeLimit + 1;
         },
         "The update artifact size is outside the configured limit."},
        {"a URL of another scheme",
         [](NetworkFixture& f, nlohmann::ordered_json& m) {
             f.serve_artifact();
             m["artifactUrl"] = "ftp://127.0.0.1/artifact";
         },
         "The signed artifact URL is invalid."},
    };
    for (const auto& c : cases) {
        NetworkFixture f;
        auto manifest = f.manifest();
        c.prepare(f, manifest);
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        // Offered as signed: the checks of the feed are not this step's.
        updates::VerifiedRelease release;
        release.manifest = *updates::parse_manifest(manifest.dump());
        const auto digest = base::base64_decode(release.manifest.artifact_sha256_base64);
        std::copy(digest->begin(), digest->end(), release.artifact_sha256.begin());
        NetworkFixture::offer(*updater, release);
        update_fixture::take_records();

        EXPECT_TRUE(download(f, updater)) << c.name;
        EXPECT_EQ(update_fixture::take_records(),
                  (std::vector<update_fixture::Record>{
                      {operations::Operation::UpdateDownload, operations::Outcome::Failure, 1}}))
            << c.name;
        EXPECT_EQ(receiver.peek(),
                  (updates::StatusPublication{UpdateStatus::failed(c.sentence), true}))
            << c.name;
        EXPECT_FALSE(updater->lock_state()->staged) << c.name;
        // The offer survives a failure.
        EXPECT_TRUE(updater->lock_state()->offer) << c.name;
        EXPECT_TRUE(f.staging_names().empty()) << c.name;
    }
}

TEST(DownloadUpdate, ProgressIsPublishedAndANewerCheckCancelsSilently) {
    NetworkFixture f;
    test_support::Stall stall;
    f.serve_artifact({.status = 200,
                      .body = f.artifact,
                      .stall_in_body = stall,
                      .stall_after_body_bytes = f.artifact.size() / 2 + 10});
    auto [updater, receiver] = f.start_online(UpdatePolicy::Automatic);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));

    auto running = f.runtime.spawn(updates::download_update(updater, false, false));
    ASSERT_TRUE(stall.wait_reached());
    // Half the bytes are on disk, and the whole percent is published.
    for (int i = 0; i < 500 && updater->status().percent != 50; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(updater->status(), UpdateStatus::downloading("0.2.0", 50));
    ASSERT_EQ(f.staging_names().size(), 1u);
    EXPECT_TRUE(f.staging_names().begin()->ends_with(".partial"));

    // The user's check takes over the status.
    ASSERT_TRUE(updater->begin_check(true).started);
    const auto ended = f.runtime.block_on(running.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(updater->status(), UpdateStatus::checking());
    EXPECT_TRUE(f.staging_names().empty());
    EXPECT_FALSE(updater->lock_state()->staged);
}

TEST(DownloadUpdate, WhoMayStartADownload) {
    NetworkFixture f;
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Never);
    const auto release = f.verified(f.manifest());
    struct Case {
        UpdatePolicy policy;
        bool user;
        bool require_offer;
        bool available;
        bool starts;
    };
    for (const Case c : {
             Case{UpdatePolicy::Never, true, false, true, false},
             Case{UpdatePolicy::Manual, false, false, true, false},
             Case{UpdatePolicy::AskFirst, false, false, true, false},
             Case{UpdatePolicy::Manual, true, false, true, true},
             Case{UpdatePolicy::Automatic, false, false, true, true},
             Case{UpdatePolicy::Automatic, true, true, false, false},
             Case{UpdatePolicy::Automatic, true, true, true, true},
         }) {
        {
            auto held = updater->lock_state();
            held->policy = c.policy;
            held->offer = release;
            held->status =
                c.available ? UpdateStatus::available("0.2.0") : UpdateStatus::up_to_date();
        }
        const std::uint64_t before = updater->generation();
        const auto job = updates::begin_download(*updater, c.user, c.require_offer);
        EXPECT_EQ(job.has_value(), c.starts) << static_cast<int>(c.policy) << c.user;
        EXPECT_EQ(updater->generation(), before + (c.starts ? 1 : 0));
        if (job) {
            EXPECT_EQ(job->generation, updater->generation());
            EXPECT_EQ(updater->status(), UpdateStatus::downloading("0.2.0", 0));
        }
    }
    // No offer, nothing to download.
    updater->lock_state()->offer.reset();
    EXPECT_FALSE(updates::begin_download(*updater, true, false));
    EXPECT_EQ(f.artifact_requests(), 0u);
}

TEST(DownloadUpdate, AnInstallerFolderOfTheSameNameIsNeverReused) {
    NetworkFixture f;
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));
    // The name the next download will choose: sequence, process, time, generation.
    const std::string name = updates::installer_folder_name(
        5, updates::stage_id(::getpid(), kNowMs, updater->generation() + 1));
    fs::create_directories(f.data() / "updates" / name);

    EXPECT_TRUE(download(f, updater));
    EXPECT_EQ(
        updater->status(),
        UpdateStatus::failed("A private directory could not be created for the verified update."));
    EXPECT_EQ(f.staging_names(), (std::set<std::string>{name}));
}

TEST(RecordStagedUpdate, ASupersededRecordRemovesItsInstaller) {
    NetworkFixture f;
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    const fs::path folder = f.data() / "updates" / "installer-5-1-2-3";
    fs::create_directories(folder);
    update_fixture::write_file(folder / "Walkora Update.exe", "x");
    const auto release = f.verified(f.manifest());
    const auto staged = updates::staged_update_for(release, folder / "Walkora Update.exe");

    updater->begin_check(true);
    EXPECT_EQ(updates::record_staged_update(*updater, updater->generation() - 1, staged),
              updates::CommitResult::Superseded);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(updater->status(), UpdateStatus::checking());

    fs::create_directories(folder);
    update_fixture::write_file(folder / "Walkora Update.exe", "x");
    EXPECT_EQ(updates::record_staged_update(*updater, updater->generation(), staged),
              updates::CommitResult::Committed);
    EXPECT_EQ(updater->lock_state()->staged, staged);
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));

    updater->poison_for_test();
    EXPECT_EQ(updates::record_staged_update(*updater, updater->generation(), staged),
              updates::CommitResult::Failed);
}

TEST(DownloadUpdate, OverTlsWithTheTestAuthority) {
    NetworkFixture f(test_support::HttpServer::Scheme::https);
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    ASSERT_FALSE(updater->config()->plain_http_allowed);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));
    EXPECT_FALSE(download(f, updater));
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));
}

}  // namespace download_test
}  // namespace
