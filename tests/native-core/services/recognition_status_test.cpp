// The recognition status written into a session tracker from game
// recognition's published result.
#include "native-core/services/recognition_status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/operations.hpp"
#include "native-core/services/session_tracker.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace recognition_status_test {

using classification::Category;
using classification::DiscoveredApp;
using classification::DiscoveredApps;

TEST(PauseMessage, ShowsHoursAndMinutesOfTheEndInUtc) {
    // A whole number of days since the epoch, so midnight UTC; what is added below is the time of
    // day. 13 h, 5 min and 59 s must give 13:05: seconds are cut off, not rounded up.
    const std::uint64_t day = 19'700 * 86'400ull;
    EXPECT_EQ(services::pause_message(day + 13 * 3'600 + 5 * 60 + 59),
              "New games can be identified again after 13:05 UTC. Recognized games keep tracking.");
    // Nine minutes past midnight checks that both hours and minutes are padded to two digits.
    EXPECT_EQ(services::pause_message(day + 9 * 60),
              "New games can be identified again after 00:09 UTC. Recognized games keep tracking.");
}

// Shared by the published apps and the scripted processes, so that pid, name and start time agree
// when the tracker compares identities.
constexpr std::uint64_t kStarted = 1'699'990'000;

// The name follows from the pid: pid 1 gives "app1.exe", which matches the file name of the
// scripted "/games/app1.exe".
DiscoveredApp app(std::uint32_t pid, Category category, std::string label,
                  bool unidentified = false) {
    return DiscoveredApp{.process_name = "app" + std::to_string(pid) + ".exe",
                         .start_time = kStarted,
                         .pid = pid,
                         .label = std::move(label),
                         .unidentified = unidentified,
                         .category = category};
}

class Status : public ::testing::Test {
  protected:
    // The store comes first because the tracker's dependencies share it. If it can't be opened,
    // the fatal assertion ends the set-up and the test body does not run.
    void SetUp() override {
        store = local_store::open_local_store(dir.path(), clock.wall_ms());
        ASSERT_TRUE(store->connection()) << store->open_error();
        auto [sync_tx, sync_rx] = rt::watch(rt::Unit{});
        auto [changed_tx, changed_rx] = rt::watch(rt::Unit{});
        auto [tick_tx, tick_rx] = rt::watch(false);
        // The receiving ends move into the fixture so that tests can see whether the tracker
        // announced a change or asked for ticks.
        tracker_changed = std::move(changed_rx);
        tick_wanted = std::move(tick_rx);
        sync_wake = std::move(sync_rx);
        services::TrackerDependencies dependencies{
            .store = store,
            .processes = &processes,
            .foreground = [this] { return foreground; },
            .present = [](std::uint32_t, std::string_view, std::uint64_t)
                -> std::optional<services::SessionTitle> { return std::nullopt; },
            .clock = &clock,
            .channels = {std::move(sync_tx), std::move(changed_tx), std::move(tick_tx)},
        };
        tracker = std::make_unique<services::SessionTracker>(std::move(dependencies),
                                                             services::TrackerStart{});
    }

    // Applies one published result and returns status and message together, so one comparison
    // covers both. The tracker is kept between calls, so a later call starts from what the earlier
    // one left.
    std::pair<std::string, std::optional<std::string>> status(const DiscoveredApps& apps) {
        services::recognition_status(*tracker, apps);
        return {std::string(services::to_text(tracker->status_text)), tracker->recognition_message};
    }

    test_support::TempDir dir;
    base::FakeClock clock;
    test_support::ScriptedProcesses processes;
    std::uint32_t foreground = 0;
    std::shared_ptr<local_store::LocalStore> store;
    // Declared after the folder, clock, processes and store, so it is destroyed before the things
    // it points to.
    std::unique_ptr<services::SessionTracker> tracker;
    rt::WatchReceiver<rt::Unit> sync_wake;
    rt::WatchReceiver<rt::Unit> tracker_changed;
    rt::WatchReceiver<bool> tick_wanted;
};

// Rows where several conditions hold fix the order of the rules. Signed out, paused and in an
// outage at once gives "sign_in_required"; a pending unknown during an outage gives
// "service_unavailable", not "identifying"; a pending game during a pause gives "identifying", not
// "identification_paused".
TEST_F(Status, FirstMatchingRuleWins) {
    const std::uint64_t pause_end = 19'700 * 86'400ull + 13 * 3'600 + 5 * 60 + 59;
    const std::string pause_text =
        "New games can be identified again after 13:05 UTC. Recognized games keep tracking.";
    const std::string outage =
        "New games can't be identified right now. Recognized games keep tracking.";
    const std::string sign_in =
        "Sign in to classify uncached apps. Local game recognition continues.";
    // `message` is what the pass published and `shown` what the tracker must hold afterwards. They
    // differ where a status brings its own sentence: in an outage with an unknown app "m" is
    // replaced by the outage text, while with only games in view "m" stays.
    struct Case {
        const char* name;
        std::vector<DiscoveredApp> apps;
        std::optional<std::string> message;
        bool paused;
        bool outage;
        std::string status;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"nothing published", {}, std::nullopt, false, false, "waiting", std::nullopt},
        {"signed out",
         {app(1, Category::unknown, "pending")},
         sign_in,
         true,
         true,
         "sign_in_required",
         sign_in},
        {"a lookup pending",
         {app(1, Category::unknown, "pending")},
         "m",
         false,
         false,
         "identifying",
         "m"},
        {"pending during an outage",
         {app(1, Category::unknown, "pending")},
         "m",
         false,
         true,
         "service_unavailable",
         outage},
        {"outage with only games in view",
         {app(1, Category::game, "local cache")},
         "m",
         false,
         true,
         "waiting",
         "m"},
        {"outage with an unknown cooling down",
         {app(1, Category::unknown, "offline cooldown")},
         std::nullopt,
         false,
         true,
         "service_unavailable",
         outage},
        {"cooling down without an outage",
         {app(1, Category::unknown, "offline cooldown")},
         std::nullopt,
         false,
         false,
         "waiting",
         std::nullopt},
        {"paused with an unknown waiting",
         {app(1, Category::unknown, "local cache")},
         "m",
         true,
         false,
         "identification_paused",
         pause_text},
        {"paused, pending a known app",
         {app(1, Category::game, "pending")},
         "m",
         true,
         false,
         "identifying",
         "m"},
        {"an unknown worth reporting",
         {app(1, Category::unknown, "not identified", true)},
         "m",
         false,
         false,
         "game_not_identified",
         "m"},
    };
    // One tracker serves all rows, and each row expects another status than the row before it, so
    // a status left standing would be noticed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveredApps apps;
        apps.apps = c.apps;
        apps.message = c.message;
        // The pass marks the signed-out sentence as asking for a sign-in.
        apps.sign_in_required = c.message == sign_in;
        apps.paused = c.paused;
        // Set in every row, also where `paused` is false: the flag alone must decide, and an end
        // time without it must not bring up the pause text.
        apps.paused_until = pause_end;
        apps.service_unavailable = c.outage;
        // Clears the change left by the row before, so the check below sees only what this call
        // announced.
        tracker_changed.mark_seen();
        EXPECT_EQ(status(apps), std::make_pair(c.status, c.shown));
        EXPECT_TRUE(tracker_changed.has_changed());
    }
}

TEST_F(Status, RecognisedGamesAndAnExcludedAutomaticSession) {
    processes.start(1, "/games/app1.exe", kStarted);
    processes.start(2, "/games/app2.exe", kStarted);
    DiscoveredApps apps;
    // The launcher sits between the two games to show that it is left out and that the games keep
    // their published order.
    apps.apps = {app(1, Category::game, "local cache"), app(3, Category::launcher, "x"),
                 app(2, Category::game, "your confirmation")};
    status(apps);
    EXPECT_EQ(tracker->candidates, (std::vector<services::ProcessIdentity>{
                                       {"app1.exe", kStarted, 1}, {"app2.exe", kStarted, 2}}));
    // Having candidates to follow is enough to ask for ticks; no session is active yet.
    EXPECT_TRUE(tick_wanted.peek());

    // The tracker reads this through its foreground callback, so the automatic start finds pid 1,
    // the first candidate.
    foreground = 1;
    tracker->auto_start_from_foreground();
    ASSERT_TRUE(tracker->active && tracker->auto_started);
    EXPECT_EQ(tracker->active->pid, 1u);

    // The same process is now published as excluded. That must end the session running for it and
    // drop it from the candidates, while app2 stays.
    apps.apps[0] = app(1, Category::other, "your exclusion");
    status(apps);
    EXPECT_FALSE(tracker->active);
    EXPECT_EQ(tracker->candidates,
              (std::vector<services::ProcessIdentity>{{"app2.exe", kStarted, 2}}));

    // The empty result that follows would otherwise clear the list; once the tracker is closed it
    // is ignored, and app2 remains.
    tracker->close_for_shutdown();
    status(DiscoveredApps{});
    EXPECT_EQ(tracker->candidates.size(), 1u);  // dropped while shutting down
}

}  // namespace recognition_status_test
}  // namespace
