/*
 * Checks that a live NativeHost keeps the app command sender it was given first, still delivers an
 * update-button code when that channel is full, and accepts a second shutdown.
 */
#include "native-app/host.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {
namespace host_test {

TEST(NativeHost, KeepsTheFirstAppCommandSender) {
    rt::Runtime runtime;
    test_support::TempDir dir;
    auto core = services::start(dir.path(), runtime, {});
    ASSERT_TRUE(core);
    auto [host, wake] = host::NativeHost::create(*core, runtime, false, std::nullopt);

    auto [first, first_receiver] = app_channels::make_app_commands();
    auto [second, second_receiver] = app_channels::make_app_commands();
    host->connect_app_events(first);
    host->connect_app_events(second);
    host->send_update_button_action(1);
    EXPECT_EQ(first_receiver.try_recv(), app_channels::AppCommand::UpdateButtonReady);
    EXPECT_FALSE(second_receiver.try_recv());

    // A full channel does not lose the code: a short task waits for room.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(first.try_send(app_channels::AppCommand::CheckForUpdates), rt::SendStatus::Sent);
    host->send_update_button_action(0);
    EXPECT_EQ(first_receiver.try_recv(), app_channels::AppCommand::CheckForUpdates);
    // One CheckForUpdates was taken above, so seven are left and the eighth recv yields the code
    // that was waiting. block_on keeps the runtime going meanwhile, which gives the waiting task
    // its chance to send once there is room.
    runtime.block_on([](app_channels::AppCommandReceiver& receiver) -> rt::Task<> {
        for (int i = 0; i < 7; ++i) co_await receiver.recv();
        auto code = co_await receiver.recv();
        EXPECT_EQ(code, app_channels::AppCommand::UpdateButtonAvailable);
    }(first_receiver));

    host->shutdown();
    host->shutdown();  // once only
    EXPECT_TRUE(host->is_shut_down());
    // Shutdown also lets go of the connected sender.
    EXPECT_FALSE(host->has_app_events());
}

}  // namespace host_test
}  // namespace
