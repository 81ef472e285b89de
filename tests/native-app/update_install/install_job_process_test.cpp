// The install job and its gate, with a real installer stand-in waiting at
// the hand-off and fakes for the tracker, the account and the host.
#include <gtest/gtest.h>

#include "native-app/main/update_tasks.hpp"
#include "native-app/update_install/handoff_fixture.hpp"
#include "native-app/update_install/install_job.hpp"
#include "native-app/updates/telemetry.hpp"
#include "native-app/updates/updater_fixture.hpp"

namespace {

using namespace handoff_fixture;
using updates::UpdatePolicy;
using updates::UpdateStatus;

// The rest of the program as the gate sees it, recording the order of what
// the gate does and checking which locks are held at each step.
struct FakePorts final : update_install::InstallGatePorts {
    bool markers = false;
    bool tracker_poisoned = false;
    bool account_poisoned = false;
    update_install::TrackerGateState tracker;
    std::string account_status = "signed_out";
    bool account_pending = false;
    bool idle = true;
    bool tracker_locked = false;
    std::vector<std::string> steps;

    bool host_markers_set() override { return markers; }
    bool with_tracker_locked(
        const std::function<void(const update_install::TrackerGateState&,
                                 const std::function<void()>&)>& work) override {
        if (tracker_poisoned)
            return false;
        tracker_locked = true;
        work(tracker, [this] {
            EXPECT_TRUE(tracker_locked);
            steps.push_back("tracker closed");
        });
        tracker_locked = false;
        return true;
    }
    base::Status close_account_for_install(const std::function<base::Status()>& permit) override {
        EXPECT_TRUE(tracker_locked);
        if (account_poisoned)
            return base::fail("Native account state is unavailable.");
        const bool settled = account_status == "error" || account_status == "offline" ||
                             account_status == "signed_out" || account_status == "authenticated";
        if (account_pending || !settled)
            return base::fail("Installation will wait until the account operation finishes.");
        steps.push_back("permit");
        if (auto permitted = permit(); !permitted)
            return permitted;
        steps.push_back("account closed");
        return base::ok();
    }
    void shutdown_services() override {
        EXPECT_FALSE(tracker_locked);
        steps.push_back("services shut down");
    }
    bool is_idle_for_update() override { return idle; }
};

class InstallJobTest : public HandoffFixture {
  protected:
    void SetUp() override {
        HandoffFixture::SetUp();
        auto started = updater_fixture_.start();
        updater_ = std::move(started.first);
        staged_.expires_at_ms = update_fixture::kNowMs + 60'000;
        reset_updater();
    }

    void reset_updater() {
        auto held = updater_->lock_state();
        held->policy = UpdatePolicy::Automatic;
        held->status = UpdateStatus::downloaded(staged_.version);
        held->staged = staged_;
        held->offer.reset();
    }

    // Takes the ticket and runs the job; the ticket's release is part of it.
    base::Status install(bool automatic = false) {
        auto ticket = updater_->take_installable_update(automatic);
        EXPECT_TRUE(ticket.has_value());
        if (!ticket)
            return base::fail("no ticket");
        return update_install::install_staged_update_task(std::move(*ticket), ports_, env_);
    }

    update_fixture::UpdaterFixture updater_fixture_;
    std::shared_ptr<updates::Updater> updater_;
    FakePorts ports_;
};

TEST_F(InstallJobTest, IdleSystemPermitsTheInstallerAndRestarts) {
    updates::detail::reset_telemetry_folder_for_test();
    updates::claim_update_telemetry(updater_->data_folder());

    ASSERT_TRUE(install());
    const std::vector<std::string> steps{"permit", "tracker closed", "account closed",
                                         "services shut down"};
    EXPECT_EQ(ports_.steps, steps);
    EXPECT_EQ(updater_->status(), UpdateStatus::restarting("0.1.12"));
    {
        auto held = updater_->lock_state();
        EXPECT_FALSE(held->staged);
    }
    EXPECT_TRUE(fs::exists(staged_.path)) << "the installer stays on disk";
    EXPECT_FALSE(updater_->take_installable_update(false));

    // The installer saw the permission, never the cancellation.
    EXPECT_EQ(installer_outcome(), "permission");
    EXPECT_EQ(read_text(updater_->data_folder() / updates::kTelemetryFileName),
              "{\"operation\":\"update.install\",\"outcome\":\"success\",\"target\":\"0.1.12\"}\n");
}

TEST_F(InstallJobTest, EveryRefusalCancelsTheInstallerAndSetsWaitingOrFailed) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
        bool idle;  // Failed when idle, else Waiting
        bool automatic = false;
    };
    const std::vector<Case> cases{
        {"a tracked game", [&] { ports_.tracker.session_active = true; },
         "Installation will wait until the tracked game ends.", false},
        {"a tracking request in flight", [&] { ports_.markers = true; },
         "Installation will wait for the tracking request to finish.", true},
        {"suspended", [&] { ports_.tracker.suspended = true; },
         "Tracking will resume after the computer wakes.", false},
        {"shutting down", [&] { ports_.tracker.shutting_down = true; },
         "The companion is shutting down.", false},
        {"history error", [&] { ports_.tracker.history_error = true; },
         "Resolve the local history error before installing an update.", false},
        {"e-mail code sent", [&] { ports_.account_status = "otp_sent"; },
         "Installation will wait until the account operation finishes.", false},
        {"account request pending", [&] { ports_.account_pending = true; },
         "Installation will wait until the account operation finishes.", false},
        {"tracker lock poisoned", [&] { ports_.tracker_poisoned = true; },
         "Native session state is unavailable.", true},
        {"account lock poisoned", [&] { ports_.account_poisoned = true; },
         "Native account state is unavailable.", true},
        {"policy changed to never", [&] { updater_->lock_state()->policy = UpdatePolicy::Never; },
         "The staged update is no longer authorized.", true},
        {"policy changed to ask first for an idle install",
         [&] { updater_->lock_state()->policy = UpdatePolicy::AskFirst; },
         "The staged update is no longer authorized.", true, true},
        {"offer expired", [&] { updater_fixture_.clock.advance(std::chrono::minutes(2)); },
         "The staged update is no longer authorized.", true},
        {"another installer staged",
         [&] { updater_->lock_state()->staged->artifact_url = "https://elsewhere.invalid/b"; },
         "The staged update is no longer authorized.", true},
        {"staged update gone", [&] { updater_->lock_state()->staged.reset(); },
         "The staged update is no longer available.", true},
        {"installer never ready",
         [&] {
             mode("never");
             env_.ready_deadline = std::chrono::milliseconds(300);
         },
         "The installer did not acknowledge the update handoff.", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        reset_updater();
        ports_ = FakePorts{};
        ports_.idle = item.idle;
        fs::remove(log_);
        auto ticket = updater_->take_installable_update(item.automatic);
        ASSERT_TRUE(ticket);
        // The change lands while the installer is starting.
        item.arrange();
        auto result = update_install::install_staged_update_task(std::move(*ticket), ports_, env_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), item.sentence);
        const bool failed = item.idle && !ports_.markers;
        EXPECT_EQ(updater_->status(),
                  failed ? UpdateStatus::failed(item.sentence) : UpdateStatus::waiting("0.1.12"));
        EXPECT_TRUE(std::find(ports_.steps.begin(), ports_.steps.end(), "permit") ==
                    ports_.steps.end());
        EXPECT_EQ(installer_outcome(), "cancellation");
        mode("ready");
        env_.ready_deadline = kInstallerBound;
        updater_fixture_.clock.set_wall_ms(update_fixture::kNowMs);
    }
}

TEST_F(InstallJobTest, ANewerGenerationKeepsItsOwnStatus) {
    auto ticket = updater_->take_installable_update(false);
    ASSERT_TRUE(ticket);
    {
        auto held = updater_->lock_state();
        updater_->raise_generation(held);
    }
    auto result = update_install::install_staged_update_task(std::move(*ticket), ports_, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The staged update is no longer authorized.");
    EXPECT_EQ(updater_->status(), UpdateStatus::downloaded("0.1.12"));
}

TEST_F(InstallJobTest, TheHandoffTaskQuitsOnlyAfterThePermission) {
    rt::TestRuntime runtime;
    for (const bool session_active : {true, false}) {
        SCOPED_TRACE(session_active);
        reset_updater();
        auto ports = std::make_shared<FakePorts>();
        ports->tracker.session_active = session_active;
        ports->idle = !session_active;
        auto [sender, commands] = app_channels::make_app_commands();
        // A full channel: the quit displaces the oldest code.
        for (std::size_t i = 0; i < app_channels::kAppChannelCapacity; ++i)
            ASSERT_EQ(sender.try_send(app_channels::AppCommand::CheckForUpdates),
                      rt::SendStatus::Sent);
        auto ticket = updater_->take_installable_update(false);
        ASSERT_TRUE(ticket);
        runtime.block_on(main::run_update_handoff(std::move(*ticket), ports, env_, sender));
        std::optional<app_channels::AppCommand> last;
        while (auto code = commands.try_recv()) last = *code;
        EXPECT_EQ(last == app_channels::AppCommand::Quit, !session_active);
        EXPECT_EQ(updater_->status().kind,
                  session_active ? UpdateStatus::Kind::Waiting : UpdateStatus::Kind::Restarting);
    }
}

}  // namespace
