#include "native-app/host.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NativeHost, KeepsTheFirstAppCommandSender) {
    auto runtime = standin_rt::Runtime::build(1);
    ASSERT_TRUE(runtime);
    auto core = services::start("/nonexistent", (*runtime)->handle(), {});
    ASSERT_TRUE(core);
    auto [host, wake] = host::NativeHost::create(*core, (*runtime)->handle(), false, std::nullopt);

    auto [first, first_receiver] = app_channels::make_app_commands();
    auto [second, second_receiver] = app_channels::make_app_commands();
    host->connect_app_events(first);
    host->connect_app_events(second);
    host->send_update_button_action(1);
    EXPECT_EQ(first_receiver.try_pop(), app_channels::AppCommand::UpdateButtonReady);
    EXPECT_EQ(second_receiver.try_pop(), std::nullopt);

    host->shutdown();
    host->shutdown();  // once only
    EXPECT_TRUE(host->is_shut_down());
    EXPECT_FALSE(host->has_app_events());
}

}  // namespace
