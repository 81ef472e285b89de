#include "native-app/updates/check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "native-app/updates/download.hpp"
#include "native-app/updates/network_fixture.hpp"

namespace {
namespace check_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpResponse;
using update_fixture::kNowMs;
using update_fixture::NetworkFixture;
using update_fixture::Record;
using update_fixture::take_records;
using updates::UpdatePolicy;
using updates::UpdateStatus;
using Operation = operations::Operation;
using Outcome = operations::Outcome;

bool check(NetworkFixture& f, const std::shared_ptr<updates::Updater>& updater,
           bool user_requested = true) {
    return f.runtime.block_on(updates::run_check_step(updater, user_requested));
}

void background(NetworkFixture& f, const std::shared_ptr<updates::Updater>& updater) {
    f.runtime.block_on(updates::run_background_check(updater));
}

TEST(UpdateCheck, TheProgramWaitsTheUsualTimes) {
    const updates::UpdateTimeouts timeouts = updates::build_settings().timeouts;
    EXPECT_EQ(timeouts.feed_response, 10s);
    EXPECT_EQ(timeouts.feed_body, 10s);
    EXPECT_EQ(timeouts.artifact_response, 10s);
    EXPECT_EQ(timeouts.artifact_inactivity, 60s);
}

TEST(UpdateCheck, AScheduledAutomaticCheckDownloadsAndStagesTheRelease) {
    NetworkFixture f;
    auto manifest = f.manifest();
    // Some feeds write the scheme without its slashes.
    manifest["artifactUrl"] = "http:127.0.0.1:" + std::to_string(f.server.port()) + "/artifact";
    f.serve_feed(manifest);
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Automatic);
    take_records();

    background(f, updater);
    EXPECT_EQ(take_records(),
              (std::vector<Record>{{Operation::UpdateCheck, Outcome::Success, 1},
                                   {Operation::UpdateDownload, Outcome::Success, 1}}));

    EXPECT_EQ(receiver.peek(),
              (updates::StatusPublication{UpdateStatus::downloaded("0.2.0"), true}));
    const auto staged = updater->lock_state()->staged;
    ASSERT_TRUE(staged);
    EXPECT_EQ(update_fixture::read_file(staged->path), f.artifact);
    EXPECT_TRUE(fs::exists(f.data() / "update-beta-trust.json"));
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/beta/windows/x64/manifest.json");
    EXPECT_EQ(requests[1].path, "/artifact");
    for (const auto& request : requests)
        EXPECT_EQ(request.header("User-Agent"), "Walkora-Desktop/0.1.11");
}

TEST(UpdateCheck, TheAnswerBecomesTheStatusByPolicy) {
    struct Case {
        const char* name;
        UpdatePolicy policy;
        bool user;
        std::string version;
        updates::StatusPublication expected;
        std::size_t feed_requests;
    };
    const std::vector<Case> cases = {
        {"ask first offers",
         UpdatePolicy::AskFirst,
         false,
         "0.2.0",
         {UpdateStatus::available("0.2.0"), true},
         1},
        {"the user's check offers",
         UpdatePolicy::Manual,
         true,
         "0.2.0",
         {UpdateStatus::available("0.2.0"), true},
         1},
        {"the same version",
         UpdatePolicy::AskFirst,
         false,
         "0.1.11",
         {UpdateStatus::up_to_date(), false},
         1},
        {"higher build metadata only",
         UpdatePolicy::AskFirst,
         false,
         "0.1.11+2",
         {UpdateStatus::available("0.1.11+2"), true},
         1},
        {"an older version",
         UpdatePolicy::Manual,
         true,
         "0.1.10",
         {UpdateStatus::up_to_date(), true},
         1},
        {"manual waits for the user",
         UpdatePolicy::Manual,
         false,
         "0.2.0",
         {UpdateStatus::idle(), false},
         0},
        {"never, even for the user",
         UpdatePolicy::Never,
         true,
         "0.2.0",
         {UpdateStatus::idle(), false},
         0},
    };
    for (const auto& c : cases) {
        NetworkFixture f;
        f.serve_feed(f.manifest(5, c.version));
        f.serve_artifact();
        auto [updater, receiver] = f.start_online(c.policy);
        if (c.user)
            check(f, updater, true);
        else
            background(f, updater);
        EXPECT_EQ(receiver.peek(), c.expected) << c.name;
        EXPECT_EQ(f.feed_requests(), c.feed_requests) << c.name;
        EXPECT_EQ(f.artifact_requests(), 0u) << c.name;
        // The trust state is stored even when nothing is newer.
        EXPECT_EQ(fs::exists(f.data() / "update-beta-trust.json"), c.feed_requests == 1) << c.name;
        EXPECT_EQ(updater->lock_state()->offer.has_value(),
                  c.expected.status.kind == UpdateStatus::Kind::Available)
            << c.name;
    }
}

TEST(UpdateCheck, FeedFailuresHaveTheirSentences) {
    struct Case {
        const char* name;
        std::function<void(NetworkFixture&)> prepare;
        std::string sentence;
    };
    const auto respond = [](HttpResponse response) {
        return [response](NetworkFixture& f) {
            f.server.handle("GET", std::string(updates::kFeedPath),
                            [response](const auto&) { return response; });
        };
    };
    const std::string unavailable = "The signed release feed is unavailable.";
    const std::string too_large = "The release feed exceeded its size limit.";
    const std::string big(80'000, ' ');
    const std::vector<Case> cases = {
        {"302", respond({.status = 302, .headers = {{"Location", "/elsewhere"}}}), unavailable},
        {"304", respond({.status = 304}), unavailable},
        {"500", respond({.status = 500}), unavailable},
        {"80 KB declared", respond({.status = 200, .body = big}), too_large},
        {"80 KB without Content-Length",
         respond({.status = 200, .body = big, .body_until_close = true}), too_large},
        {"a trickled body",
         [](NetworkFixture& f) {
             f.timeouts.feed_body = 300ms;
             f.server.handle("GET", std::string(updates::kFeedPath), [&f](const auto&) {
                 return HttpResponse{.status = 200,
                                     .body = f.signer.feed_of(f.manifest()),
                                     .trickle_bytes = 1,
                                     .trickle_interval = 20ms};
             });
         },
         "The signed release feed timed out."},
        {"no head in time",
         [](NetworkFixture& f) {
             f.timeouts.feed_response = 200ms;
             f.server.handle("GET", std::string(updates::kFeedPath), [](const auto&) {
                 return HttpResponse{
                     .status = 200, .body = "{}", .stall_before_headers = test_support::Stall()};
             });
         },
         unavailable},
        {"a connection lost part-way",
         respond({.status = 200,
                  .headers = {{"Content-Length", "500"}},
                  .body = "{\"payload\":",
                  .close_connection = true}),
         "The release feed was interrupted."},
        {"a feed signed by another key",
         [](NetworkFixture& f) {
             const update_fixture::FeedSigner other;
             f.server.handle("GET", std::string(updates::kFeedPath),
                             [body = other.feed_of(f.manifest())](const auto&) {
                                 return HttpResponse{.status = 200, .body = body};
                             });
         },
         "The release feed signature is invalid."},
    };
    for (const auto& c : cases) {
        NetworkFixture f;
        c.prepare(f);
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        EXPECT_TRUE(check(f, updater, true)) << c.name;
        EXPECT_EQ(receiver.peek(),
                  (updates::StatusPublication{UpdateStatus::failed(c.sentence), true}))
            << c.name;
        EXPECT_FALSE(fs::exists(f.data() / "update-beta-trust.json")) << c.name;
    }
}

TEST(UpdateCheck, AnInvalidFeedUrlFailsWithoutARequest) {
    NetworkFixture f;
    std::filesystem::create_directories(f.data());
    auto settings = f.settings();
    settings.feed_origin = "ftp://127.0.0.1:1";
    auto [updater, receiver] = updates::init_updater_with(f.data(), settings);
    const std::uint64_t before = updater->generation();
    EXPECT_TRUE(check(f, updater, false));
    EXPECT_EQ(receiver.peek(),
              (updates::StatusPublication{UpdateStatus::failed("The update feed URL is invalid."),
                                          false}));
    EXPECT_EQ(updater->generation(), before);
}

TEST(UpdateCheck, ANewerCheckCancelsARunningDownloadSilently) {
    NetworkFixture f;
    test_support::Stall stall;
    f.serve_feed(f.manifest(6, "0.3.0"));
    f.serve_artifact(
        {.status = 200, .body = f.artifact, .stall_in_body = stall, .stall_after_body_bytes = 100});
    auto [updater, receiver] = f.start_online(UpdatePolicy::AskFirst);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));

    take_records();
    auto running = f.runtime.spawn(updates::download_update(updater, true, false));
    ASSERT_TRUE(stall.wait_reached());
    EXPECT_FALSE(check(f, updater, true));
    const auto ended = f.runtime.block_on(running.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    // Only the check is counted: a superseded download is not an outcome.
    EXPECT_EQ(take_records(), (std::vector<Record>{{Operation::UpdateCheck, Outcome::Success, 1}}));
    // The check's answer stands; the download left nothing behind.
    EXPECT_EQ(updater->status(), UpdateStatus::available("0.3.0"));
    EXPECT_TRUE(f.staging_names().empty());
    EXPECT_TRUE(stall.wait_abandoned());
}

TEST(UpdateCheck, AMatchingStagedInstallerIsFoundInsteadOfOffered) {
    NetworkFixture f;
    f.serve_feed(f.manifest());
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));
    ASSERT_FALSE(f.runtime.block_on(updates::download_update(updater, true, false)));
    const auto staged = updater->lock_state()->staged;

    // The same release again: Downloaded, nothing fetched.
    EXPECT_FALSE(check(f, updater, true));
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));
    EXPECT_EQ(updater->lock_state()->staged, staged);
    EXPECT_EQ(f.artifact_requests(), 1u);

    // A newer release: the installer on disk is not for it.
    auto newer = f.manifest(6, "0.3.0");
    newer["artifactSha256Base64"] = update_fixture::digest_base64(9);
    f.serve_feed(newer);
    EXPECT_FALSE(check(f, updater, true));
    EXPECT_EQ(updater->status(), UpdateStatus::available("0.3.0"));
}

// The user's update action, by the status it finds.
TEST(UpdateAction, ActsByStatus) {
    struct Case {
        const char* name;
        UpdateStatus status;
        bool staged_on_disk;
        bool busy;
        bool only_when_staged;
        std::uint64_t expires_at_ms;
        UpdateStatus expected;
        std::size_t feed_requests;
        std::size_t artifact_requests;
    };
    const std::uint64_t later = kNowMs + 60'000;
    const std::string gone = "The staged update is no longer available.";
    const std::vector<Case> cases = {
        {"available downloads", UpdateStatus::available("0.2.0"), false, false, false, later,
         UpdateStatus::downloaded("0.2.0"), 0, 1},
        {"an expired offer checks again", UpdateStatus::available("0.2.0"), false, false, false,
         kNowMs, UpdateStatus::available("0.2.0"), 1, 0},
        {"downloaded while busy waits", UpdateStatus::downloaded("0.2.0"), true, true, false, later,
         UpdateStatus::waiting("0.2.0"), 0, 0},
        {"waiting, installer present", UpdateStatus::waiting("0.2.0"), true, false, false, later,
         UpdateStatus::downloaded("0.2.0"), 0, 0},
        {"downloaded, installer gone", UpdateStatus::downloaded("0.2.0"), false, false, false,
         later, UpdateStatus::failed(gone), 0, 0},
        {"an expired staged update checks again", UpdateStatus::downloaded("0.2.0"), true, false,
         false, kNowMs - 1, UpdateStatus::available("0.2.0"), 1, 0},
        {"only when staged, nothing staged", UpdateStatus::up_to_date(), false, false, true, later,
         UpdateStatus::up_to_date(), 0, 0},
        {"checking does nothing", UpdateStatus::checking(), false, false, false, later,
         UpdateStatus::checking(), 0, 0},
        {"up to date checks", UpdateStatus::up_to_date(), false, false, false, later,
         UpdateStatus::available("0.2.0"), 1, 0},
        {"failed checks", UpdateStatus::failed("x"), false, false, false, later,
         UpdateStatus::available("0.2.0"), 1, 0},
    };
    for (const auto& c : cases) {
        NetworkFixture f;
        f.serve_feed(f.manifest());
        f.serve_artifact();
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        update_fixture::stage(*updater, UpdatePolicy::Manual, c.status,
                              c.status.kind == UpdateStatus::Kind::Downloaded ||
                                  c.status.kind == UpdateStatus::Kind::Waiting,
                              c.expires_at_ms);
        if (c.status.kind == UpdateStatus::Kind::Available) {
            auto release = f.verified(f.manifest());
            release.manifest.expires_at_ms = c.expires_at_ms;
            updater->lock_state()->offer = release;
        }
        if (c.staged_on_disk) {
            const auto path = updater->lock_state()->staged->path;
            fs::create_directories(path.parent_path());
            update_fixture::write_file(path, "installer");
        }
        f.runtime.block_on(
            updates::handle_update_action(updater, c.busy, false, c.only_when_staged));
        EXPECT_EQ(updater->status(), c.expected) << c.name;
        EXPECT_EQ(f.feed_requests(), c.feed_requests) << c.name;
        EXPECT_EQ(f.artifact_requests(), c.artifact_requests) << c.name;
    }
}

}  // namespace check_test
}  // namespace
