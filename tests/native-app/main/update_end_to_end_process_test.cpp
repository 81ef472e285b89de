// One whole update: the check and the download over TLS from a local
// server, the install ticket, the hand-off to the compiled installer
// stand-in, the gate over a real core, Restarting and the quit code; then
// the next start acknowledges the update and forwards what the first run
// recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "native-app/main/install_gate_ports.hpp"
#include "native-app/main/update_tasks.hpp"
#include "native-app/update_install/handoff_fixture.hpp"
#include "native-app/update_install/install_job.hpp"
#include "native-app/updates/network_fixture.hpp"
#include "native-app/updates/telemetry.hpp"
#include "support/core_fixture.hpp"

namespace {

using namespace handoff_fixture;
using app_channels::AppCommand;
using operations::Operation;
using operations::Outcome;
using update_fixture::Record;
using updates::UpdatePolicy;
using updates::UpdateStatus;

class UpdateEndToEnd : public HandoffFixture {
  protected:
    void SetUp() override {
        HandoffFixture::SetUp();
        // The release's artifact is the installer stand-in itself.
        net_.artifact = read_text(handoff_fixture::fake_installer());
        net_.serve_feed(net_.manifest());
        net_.serve_artifact();
    }

    static bool has(const std::vector<Record>& records, Operation operation, Outcome outcome) {
        return std::any_of(records.begin(), records.end(), [&](const Record& record) {
            return std::get<0>(record) == operation && std::get<1>(record) == outcome;
        });
    }

    update_fixture::NetworkFixture net_{test_support::HttpServer::Scheme::https};
    core_fixture::TestCore core_;
};

TEST_F(UpdateEndToEnd, FromTheCheckToTheQuitAndTheNextStartsAcknowledgment) {
    // First run: the start claims the previous run's log; the core is idle.
    updates::detail::reset_telemetry_folder_for_test();
    updates::claim_update_telemetry(net_.data());
    core_.start(net_.data(), net_.runtime);
    auto host = host::NativeHost::create(core_.core, net_.runtime, false, std::nullopt).first;
    auto [updater, receiver] = net_.start_online(UpdatePolicy::Manual);
    ASSERT_FALSE(updater->config()->plain_http_allowed);
    update_fixture::take_records();

    net_.runtime.block_on(
        main::run_update_action(updater, main::UpdateAction::Check, false, false));
    ASSERT_EQ(updater->status(), UpdateStatus::available("0.2.0"));
    net_.runtime.block_on(
        main::run_update_action(updater, main::UpdateAction::DownloadOffered, false, false));
    ASSERT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));

    auto ticket = updater->take_installable_update(false);
    ASSERT_TRUE(ticket);
    auto [sender, commands] = app_channels::make_app_commands();
    auto ports = main::make_install_gate_ports(core_.core, host);
    net_.runtime.block_on(main::run_update_handoff(std::move(*ticket), ports, env_, sender));

    EXPECT_EQ(updater->status(), UpdateStatus::restarting("0.2.0"));
    EXPECT_EQ(commands.try_recv(), AppCommand::Quit);
    EXPECT_FALSE(commands.try_recv());
    EXPECT_EQ(services::ensure_running(core_.core).error(), "The companion is shutting down.");
    EXPECT_TRUE(core_.account_closed());
    const auto records = update_fixture::take_records();
    EXPECT_TRUE(has(records, Operation::UpdateCheck, Outcome::Success));
    EXPECT_TRUE(has(records, Operation::UpdateDownload, Outcome::Success));
    EXPECT_TRUE(has(records, Operation::UpdateInstall, Outcome::Success));
    EXPECT_EQ(read_text(net_.data() / updates::kTelemetryFileName),
              "{\"operation\":\"update.install\",\"outcome\":\"success\",\"target\":\"0.2.0\"}\n");

    // The installer got exactly its five arguments, then the permission.
    EXPECT_EQ(installer_outcome(), "permission");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "/S");
    EXPECT_EQ(lines[1], "/UPDATE");
    EXPECT_EQ(lines[2], "/COMPANION_PID=" + std::to_string(::getpid()));
    EXPECT_TRUE(lines[3].starts_with("/HANDOFF=") && lines[3].size() == 9 + 32) << lines[3];
    EXPECT_EQ(lines[4], "/RELAUNCH");
    EXPECT_EQ(lines[5], "permission");

    // What the installer leaves for the next start: the marker of the
    // version it installed (this build's, the one the next start runs) and
    // the old program kept for recovery.
    write_text(app_ / "Walkora.pending-version", "0.1.11");
    write_text(app_ / "Walkora.previous.exe", "old program");

    // Next start: it claims the first run's log, acknowledges the update and
    // forwards what the log holds.
    updates::detail::reset_telemetry_folder_for_test();
    updates::claim_update_telemetry(net_.data());
    EXPECT_FALSE(fs::exists(net_.data() / updates::kTelemetryFileName));
    update_fixture::take_records();
    ASSERT_TRUE(update_install::acknowledge_update_task(net_.data(), env_));
    EXPECT_FALSE(fs::exists(app_ / "Walkora.previous.exe"));
    EXPECT_FALSE(fs::exists(app_ / "Walkora.pending-version"));
    // The first run installed 0.2.0 but this build runs as 0.1.11, so the
    // forwarded install counts as failed: an installer that reports success
    // while the old version still runs is a failed update.
    EXPECT_EQ(update_fixture::take_records(),
              (std::vector<Record>{{Operation::UpdateInstall, Outcome::Failure, 1}}));
    std::error_code error;
    EXPECT_TRUE(updates::list_claimed_telemetry(net_.data(), error).empty());
}

}  // namespace
