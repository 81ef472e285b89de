// The install job and its gate over a real core started in a temporary
// folder, with the compiled installer stand-in waiting at the hand-off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native-app/main/install_gate_ports.hpp"
#include "native-app/update_install/handoff_fixture.hpp"
#include "native-app/update_install/install_job.hpp"
#include "native-app/updates/updater_fixture.hpp"
#include "support/core_fixture.hpp"

namespace {

using namespace handoff_fixture;
using updates::UpdatePolicy;
using updates::UpdateStatus;

// Joins the staged update of the base fixture with a real updater and with ports over a running
// core. A test calls start_core first and install afterwards, because install dereferences ports_.
class InstallGateOverTheCore : public HandoffFixture {
  protected:
    void SetUp() override {
        // staged_ comes from the base fixture, so its set-up runs before the expiry is changed.
        // The expiry is put a minute past kNowMs, so that an outdated package does not decide
        // these tests.
        HandoffFixture::SetUp();
        updater_ = updater_fixture_.start().first;
        staged_.expires_at_ms = update_fixture::kNowMs + 60'000;
    }

    // A fresh core in its own folder, its host and the program's ports.
    void start_core(core_fixture::TestCore& core, const std::string& folder) {
        // The order matters: the host is built over the started core, and the ports need both. A
        // further call replaces the host and ports of the case before.
        core.start(temp_ / folder, runtime_);
        host_ = host::NativeHost::create(core.core, runtime_, false, std::nullopt).first;
        ports_ = main::make_install_gate_ports(core.core, host_);
    }

    base::Status install() {
        {
            // The lock lasts for this block only, so the updater is not asked for a ticket while
            // its state is still held here.
            auto held = updater_->lock_state();
            held->policy = UpdatePolicy::Automatic;
            held->status = UpdateStatus::downloaded(staged_.version);
            held->staged = staged_;
        }
        // Clears the log of an earlier install, so that an old outcome cannot pass for this one's.
        fs::remove(log_);
        auto ticket = updater_->take_installable_update(false);
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // noted here and the early return below keeps the empty ticket from being used.
        EXPECT_TRUE(ticket);
        if (!ticket)
            return base::fail("no ticket");
        return update_install::install_staged_update_task(std::move(*ticket), *ports_, env_);
    }

    rt::TestRuntime runtime_;
    update_fixture::UpdaterFixture updater_fixture_;
    std::shared_ptr<updates::Updater> updater_;
    std::shared_ptr<host::NativeHost> host_;
    std::shared_ptr<update_install::InstallGatePorts> ports_;
};

TEST_F(InstallGateOverTheCore, AnIdleCoreLetsTheInstallerProceedAndShutsDown) {
    core_fixture::TestCore core;
    start_core(core, "core");
    // Confirms the starting point, so that the closed core further down is known to result from
    // the install.
    ASSERT_TRUE(ports_->is_idle_for_update());
    ASSERT_FALSE(ports_->host_markers_set());

    ASSERT_TRUE(install());
    EXPECT_EQ(updater_->status(), UpdateStatus::restarting("0.1.12"));
    EXPECT_EQ(installer_outcome(), "permission");
    // Letting the installer go on includes shutting the core down: the tracker and the account are
    // both closed, and later work is turned away.
    EXPECT_TRUE(core.tracker().shutting_down);
    EXPECT_TRUE(core.account_closed());
    EXPECT_EQ(services::ensure_running(core.core).error(), "The companion is shutting down.");
    // A core that has shut down no longer counts as idle, so the gate does not open a second time.
    EXPECT_FALSE(ports_->is_idle_for_update());
}

TEST_F(InstallGateOverTheCore, EveryBusyCoreCancelsTheInstallerAndWaits) {
    // The sentence is the expected error and also the key by which the checks at the end of the
    // loop skip a case. Rewording one means changing those comparisons too.
    struct Case {
        const char* name;
        std::function<void(core_fixture::TestCore&)> arrange;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {"a tracked game", [](auto& core) { core.track_game(10); },
         "Installation will wait until the tracked game ends."},
        {"suspended", [](auto& core) { services::suspend_tracking(core.core); },
         "Tracking will resume after the computer wakes."},
        // The core's flag is raised before its shutdown reaches the tracker.
        {"shutdown begun", [](auto& core) { core.core->shutting_down = true; },
         "The companion is shutting down."},
        {"a failed history save",
         [](auto& core) { core.tracker().save_error = "Local history could not be saved."; },
         "Resolve the local history error before installing an update."},
        {"an e-mail code sent",
         [](auto& core) {
             // Only the status differs from a signed-out account, so the status alone is what
             // blocks the install.
             auto state = auth::signed_out_state();
             state.status = auth::AccountStatus::OtpSent;
             core.become(state);
         },
         "Installation will wait until the account operation finishes."},
        {"an account request in flight",
         [](auto& core) {
             // A failure here leaves only the lambda; the case itself still runs on.
             ASSERT_TRUE(core.core->account.begin_request(auth::request::VerifyAccount{}));
         },
         "Installation will wait until the account operation finishes."},
        {"the tracker lock poisoned", [](auto& core) { core.core->tracker.poison_for_test(); },
         "Native session state is unavailable."},
        {"the account lock poisoned",
         [](auto& core) { core.core->account.poison_state_for_test(); },
         "Native account state is unavailable."},
    };
    int n = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        core_fixture::TestCore core;
        // Gives core-0, core-1 and so on, so no case starts over the data of another.
        start_core(core, "core-" + std::to_string(n++));
        // The state is changed after the ports exist, so they have to look at the core when asked
        // and not when they are made.
        item.arrange(core);

        auto result = install();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), item.sentence);
        // Something is in progress: a later idle moment tries again.
        EXPECT_EQ(updater_->status(), UpdateStatus::waiting("0.1.12"));
        EXPECT_EQ(installer_outcome(), "cancellation");
        // Reads the flag and lowers it in one step. It may be up only in the case that raised it
        // by hand; in the other seven it would mean that the refusal had shut the core down.
        const bool shutdown_case = core.core->shutting_down.exchange(false);
        EXPECT_EQ(shutdown_case, item.sentence == "The companion is shutting down.")
            << "a refusal never shuts the core down";
        // The tracker is not inspected in the case that poisoned its lock; the account below is
        // treated the same way.
        if (item.sentence != "Native session state is unavailable.") {
            EXPECT_FALSE(core.tracker().shutting_down);
        }
        if (item.sentence != "Native account state is unavailable.") {
            EXPECT_FALSE(core.account_closed());
        }
    }
}

}  // namespace
