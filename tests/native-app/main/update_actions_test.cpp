// The user's update actions and policy changes against a local feed and
// artifact server.
#include <gtest/gtest.h>

#include <vector>

#include "native-app/main/update_tasks.hpp"
#include "native-app/updates/download.hpp"
#include "native-app/updates/network_fixture.hpp"

namespace {
namespace update_actions_test {

namespace fs = std::filesystem;
using main::UpdateAction;
using update_fixture::kNowMs;
using update_fixture::NetworkFixture;
using update_fixture::Record;
using update_fixture::take_records;
using updates::StatusPublication;
using updates::UpdatePolicy;
using updates::UpdateStatus;
using Operation = operations::Operation;
using Outcome = operations::Outcome;

// Returns once the action has finished, requests included, so a test can check status and counts
// on the next line. With both flags left false, nothing holds an install back.
void act(NetworkFixture& f, const std::shared_ptr<updates::Updater>& updater, UpdateAction action,
         bool tracking_busy = false, bool host_busy = false) {
    f.runtime.block_on(main::run_update_action(updater, action, tracking_busy, host_busy));
}

// Also waits for the check that a policy change may start, which is why the tests can count feed
// requests straight after it.
void choose(NetworkFixture& f, const std::shared_ptr<updates::Updater>& updater,
            UpdatePolicy policy) {
    f.runtime.block_on(main::apply_update_policy(updater, policy));
}

TEST(UpdateActions, TheOfferedDownloadChecksAgainOnceTheOfferHasExpired) {
    struct Case {
        const char* name;
        UpdateStatus status;
        std::uint64_t expires_at_ms;  // of the offer
        UpdateStatus expected;
        std::size_t feed_requests;
        std::size_t artifact_requests;
        std::vector<Record> records;
    };
    // An offer counts as expired from expires_at_ms itself on: with kNowMs + 1 it is still
    // downloaded, with kNowMs it is checked again.
    const std::vector<Case> cases{
        {"a current offer downloads",
         UpdateStatus::available("0.2.0"),
         kNowMs + 1,
         UpdateStatus::downloaded("0.2.0"),
         0,
         1,
         {{Operation::UpdateDownload, Outcome::Success, 1}}},
        // The fresh check offers the release again; the user chooses again.
        {"an expired offer is checked, not downloaded",
         UpdateStatus::available("0.2.0"),
         kNowMs,
         UpdateStatus::available("0.2.0"),
         1,
         0,
         {{Operation::UpdateCheck, Outcome::Success, 1}}},
        {"nothing offered does nothing",
         UpdateStatus::up_to_date(),
         kNowMs,
         UpdateStatus::up_to_date(),
         0,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case starts the request counts at zero.
        NetworkFixture f;
        f.serve_feed(f.manifest());
        f.serve_artifact();
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        auto release = f.verified(f.manifest());
        // Changed only in this copy, after verification. The feed goes on serving the unchanged
        // manifest, so a fresh check can offer 0.2.0 again.
        release.manifest.expires_at_ms = c.expires_at_ms;
        {
            // The block gives up the state lock before the action runs, because the action works
            // on the same state. The offer is set in all three cases, so in "nothing offered" the
            // up_to_date status alone must stop the action.
            auto held = updater->lock_state();
            held->offer = release;
            held->status = c.status;
        }
        // Throws away what the setup recorded, so the comparison below sees the action's records
        // alone.
        take_records();
        act(f, updater, UpdateAction::DownloadOffered);
        EXPECT_EQ(updater->status(), c.expected);
        EXPECT_EQ(f.feed_requests(), c.feed_requests);
        EXPECT_EQ(f.artifact_requests(), c.artifact_requests);
        EXPECT_EQ(take_records(), c.records);
    }
}

TEST(UpdateActions, AnExpiredOfferWithARefusedFeedUrlFails) {
    NetworkFixture f;
    fs::create_directories(f.data());
    auto settings = f.settings();
    // An origin with the ftp scheme is refused. The updater is built by hand here because
    // start_online would use the fixture's working feed.
    settings.feed_origin = "ftp://127.0.0.1:1";
    auto [updater, receiver] = updates::init_updater_with(f.data(), settings);
    auto release = f.verified(f.manifest());
    // Already expired, so the action turns to a new check instead of the download and meets the
    // refused URL there.
    release.manifest.expires_at_ms = kNowMs;
    NetworkFixture::offer(*updater, release);
    const std::uint64_t before = updater->generation();
    take_records();

    act(f, updater, UpdateAction::DownloadOffered);
    EXPECT_EQ(receiver.peek(),
              (StatusPublication{UpdateStatus::failed("The update feed URL is invalid."), true}));
    // The refusal shows in the published status alone: the generation does not move and no
    // operation is recorded.
    EXPECT_EQ(updater->generation(), before);
    EXPECT_TRUE(take_records().empty());
}

TEST(UpdateActions, CheckAndInstallActions) {
    struct Case {
        const char* name;
        UpdateAction action;
        UpdateStatus status;
        bool tracking_busy;
        bool host_busy;
        UpdateStatus expected;
        std::size_t feed_requests;
    };
    // Each busy flag is tried by itself, and either one must turn a downloaded 0.2.0 into waiting.
    // The feed would answer in every case, so a count of 0 means that the action did not ask.
    const std::vector<Case> cases{
        {"check", UpdateAction::Check, UpdateStatus::up_to_date(), false, false,
         UpdateStatus::available("0.2.0"), 1},
        {"install with nothing staged does nothing", UpdateAction::Install,
         UpdateStatus::up_to_date(), false, false, UpdateStatus::up_to_date(), 0},
        {"install while a game is tracked waits", UpdateAction::Install,
         UpdateStatus::downloaded("0.2.0"), true, false, UpdateStatus::waiting("0.2.0"), 0},
        {"install while the host is busy waits", UpdateAction::Install,
         UpdateStatus::downloaded("0.2.0"), false, true, UpdateStatus::waiting("0.2.0"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkFixture f;
        f.serve_feed(f.manifest());
        auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
        // The last argument follows the status: true for the two installs that start as
        // downloaded, false for the check and for the install with nothing staged.
        update_fixture::stage(*updater, UpdatePolicy::Manual, c.status,
                              c.status.kind == UpdateStatus::Kind::Downloaded);
        act(f, updater, c.action, c.tracking_busy, c.host_busy);
        EXPECT_EQ(updater->status(), c.expected);
        EXPECT_EQ(f.feed_requests(), c.feed_requests);
    }
}

TEST(UpdatePolicyChange, NeverDuringADownloadStopsItAndLeavesTheUpdaterIdle) {
    NetworkFixture f;
    test_support::Stall stall;
    f.serve_feed(f.manifest());
    // The server stops after 100 bytes of the body, which holds the download half done while the
    // policy changes.
    f.serve_artifact(
        {.status = 200, .body = f.artifact, .stall_in_body = stall, .stall_after_body_bytes = 100});
    auto [updater, receiver] = f.start_online(UpdatePolicy::AskFirst);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));

    // Spawned rather than blocked on, since the stalled download would not return. Waiting for the
    // stall next makes sure that the change arrives in the middle of the body and not before the
    // request.
    auto running = f.runtime.spawn(updates::download_update(updater, true, false));
    ASSERT_TRUE(stall.wait_reached());
    choose(f, updater, UpdatePolicy::Never);
    // The server is still stalled, so the task can end only because the policy change stops it.
    ASSERT_TRUE(f.runtime.block_on(running.join()));

    EXPECT_EQ(receiver.peek(), (StatusPublication{UpdateStatus::idle(), true}));
    EXPECT_FALSE(updater->lock_state()->offer);
    EXPECT_FALSE(updater->lock_state()->staged);
    // Nothing of the partly received artifact may stay behind in the staging folder.
    EXPECT_TRUE(f.staging_names().empty());
    EXPECT_EQ(f.feed_requests(), 0u) << "no scheduled check under never";
    EXPECT_EQ(update_fixture::read_file(f.data() / "update-policy.json"), R"({"policy":"never"})");
    // Seen from the server's side, the client has dropped the connection rather than left it open.
    EXPECT_TRUE(stall.wait_abandoned());
}

TEST(UpdatePolicyChange, AutomaticWhileDownloadedKeepsTheInstallerAndChecks) {
    NetworkFixture f;
    f.serve_feed(f.manifest());
    f.serve_artifact();
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    NetworkFixture::offer(*updater, f.verified(f.manifest()));
    ASSERT_FALSE(f.runtime.block_on(updates::download_update(updater, true, false)));
    // A copy from before the policy change, compared with the state after it. The lock is held for
    // this statement only.
    const auto staged = updater->lock_state()->staged;
    ASSERT_TRUE(staged);

    choose(f, updater, UpdatePolicy::Automatic);
    EXPECT_EQ(updater->policy(), UpdatePolicy::Automatic);
    // The download worked from the offer set by hand and did not ask the feed, so the single
    // request belongs to the check after the change.
    EXPECT_EQ(f.feed_requests(), 1u) << "the scheduled check follows";
    // The same release: the installer on disk is kept, not fetched again.
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));
    EXPECT_EQ(updater->lock_state()->staged, staged);
    EXPECT_EQ(f.artifact_requests(), 1u);
}

TEST(UpdatePolicyChange, APolicyTheDiskRefusesBecomesNeverWithoutACheck) {
    NetworkFixture f;
    f.serve_feed(f.manifest());
    auto [updater, receiver] = f.start_online(UpdatePolicy::Manual);
    // A directory in the place of the policy file makes saving fail without any special disk.
    fs::create_directory(f.data() / "update-policy.json");

    choose(f, updater, UpdatePolicy::Automatic);
    // The updater neither takes the unsaved Automatic nor goes back to Manual; it falls to Never,
    // so no scheduled check follows.
    EXPECT_EQ(updater->policy(), UpdatePolicy::Never);
    EXPECT_EQ(
        receiver.peek(),
        (StatusPublication{UpdateStatus::failed("The update policy could not be saved."), true}));
    EXPECT_EQ(f.feed_requests(), 0u);
    // The failed save must leave what was at that path alone and not replace it with a file.
    EXPECT_TRUE(fs::is_directory(f.data() / "update-policy.json"));
}

}  // namespace update_actions_test
}  // namespace
