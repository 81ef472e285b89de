// The idle-install watch and the daily check on virtual time.
#include "native-app/main/update_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "native-app/updates/updater_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using app_channels::AppCommand;

struct WatchFixture {
    rt::TestRuntime runtime;
    update_fixture::UpdaterFixture updates;
    std::shared_ptr<updates::Updater> updater = updates.start().first;
    bool blocked = false;
    int asked = 0;  // how often the core's verdict was asked for
    int unavailable = 0;
    std::pair<app_channels::AppCommandSender, app_channels::AppCommandReceiver> commands =
        app_channels::make_app_commands();
    rt::JoinHandle<void> watch;

    WatchFixture() {
        update_fixture::stage(*updater, updates::UpdatePolicy::Automatic,
                              updates::UpdateStatus::downloaded("0.2.0"));
        main::IdleInstallInputs inputs{[this] {
                                           ++asked;
                                           return blocked;
                                       },
                                       [this] { ++unavailable; }};
        watch = runtime.spawn(main::watch_idle_install(std::move(inputs), updater, commands.first));
        runtime.run_until_idle();
    }
    ~WatchFixture() { watch.abort(); }

    int sent() {
        int count = 0;
        while (auto code = commands.second.try_recv()) {
            EXPECT_EQ(*code, AppCommand::InstallWhenIdle);
            ++count;
        }
        return count;
    }
};

TEST(IdleInstallWatch, SendsOnlyAfterTwoUnblockedPassesAndAgainUntilInstalling) {
    WatchFixture f;
    f.blocked = true;
    f.runtime.advance(60s);
    EXPECT_EQ(f.sent(), 0) << "a tracked game holds the install back";

    f.blocked = false;
    f.runtime.advance(5s);  // first unblocked pass
    EXPECT_EQ(f.sent(), 0);
    f.runtime.advance(5s);  // second, 5 s later
    EXPECT_EQ(f.sent(), 1);
    f.runtime.advance(5s);
    EXPECT_EQ(f.sent(), 1) << "sent again while still pending";

    // A blocked pass in between starts the settling over.
    f.blocked = true;
    f.runtime.advance(5s);
    f.blocked = false;
    f.runtime.advance(5s);
    EXPECT_EQ(f.sent(), 0);

    // Once the install is under way nothing is pending any more, and the
    // core is not asked.
    auto ticket = f.updater->take_installable_update(true);
    ASSERT_TRUE(ticket);
    f.asked = 0;
    f.runtime.advance(30s);
    EXPECT_EQ(f.sent(), 0);
    EXPECT_EQ(f.asked, 0);
}

TEST(IdleInstallWatch, ABlockedPendingInstallIsReportedOncePerHour) {
    WatchFixture f;
    f.blocked = true;
    f.runtime.advance(3600s);
    EXPECT_EQ(f.unavailable, 0);
    f.runtime.advance(5s);
    EXPECT_EQ(f.unavailable, 1);
    f.runtime.advance(3605s);
    EXPECT_EQ(f.unavailable, 2);

    // Nothing pending: nothing to report.
    update_fixture::stage(*f.updater, updates::UpdatePolicy::AskFirst,
                          updates::UpdateStatus::downloaded("0.2.0"));
    f.runtime.advance(7200s);
    EXPECT_EQ(f.unavailable, 2);
    EXPECT_EQ(f.sent(), 0);
}

}  // namespace

// The daily check against a feed URL the updater refuses: each check fails
// at once, without the network, so the status shows when one ran.
TEST(DailyUpdateCheck, AfterARollbackTheFirstCheckWaitsADay) {
    for (const bool delay_first : {false, true}) {
        SCOPED_TRACE(delay_first);
        rt::TestRuntime runtime;
        update_fixture::UpdaterFixture updates;
        std::filesystem::create_directories(updates.data());
        auto settings = updates.settings();
        settings.feed_origin = "ftp://127.0.0.1:1";
        auto updater = updates::init_updater_with(updates.data(), settings).first;
        updater->lock_state()->policy = updates::UpdatePolicy::AskFirst;
        const auto ran = [&] {
            const bool failed = updater->status().kind == updates::UpdateStatus::Kind::Failed;
            updater->set_status(updates::UpdateStatus::idle(), false);
            return failed;
        };

        auto daily = runtime.spawn(main::run_daily_update_check(updater, delay_first));
        runtime.run_until_idle();
        EXPECT_EQ(ran(), !delay_first);
        // Then once a day from start.
        for (int day = 1; day <= 2; ++day) {
            runtime.advance(86'399s);
            EXPECT_FALSE(ran());
            runtime.advance(1s);
            EXPECT_TRUE(ran());
        }
        daily.abort();
    }
}
