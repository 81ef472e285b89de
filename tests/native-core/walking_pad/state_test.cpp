/*
 * Exercises the shared pad record and the functions that update it. An update carries the
 * generation it was started for, and one that is out of date leaves the record alone and wakes no
 * subscriber. The fixture gives each test a fresh state over a fake clock, so the time between
 * readings is under the test's control. Results are read either from the locked record or from a
 * watcher, which has to subscribe before the call it is meant to notice.
 */
#include "native-core/walking_pad/state.hpp"

#include <gtest/gtest.h>

#include "native-core/walking_pad/readings.hpp"
#include "support/device_requests.hpp"

namespace {
namespace state_test {

using walking_pad::Detail;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;

class PadState : public ::testing::Test {
  protected:
    base::FakeClock clock;
    std::shared_ptr<walking_pad::WalkingPadState> pad = walking_pad::WalkingPadState::create(clock);

    void set_generation(std::uint64_t g) { pad->record.lock()->generation = g; }
};

TEST_F(PadState, CreationValues) {
    auto fields = pad->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Idle);
    EXPECT_EQ(fields->detail, Detail::None);
    EXPECT_EQ(fields->generation, 0u);
    EXPECT_TRUE(fields->devices.empty());
    EXPECT_FALSE(fields->steps || fields->last_count || fields->reading_at ||
                 fields->reading_wall_ms || fields->owner);
}

TEST_F(PadState, StaleGenerationShutDownAndPoisonedLockChangeNothingAndWakeNobody) {
    set_generation(6);
    auto watcher = pad->subscribe();
    // Generation 5 is one behind the record's 6, so all four updates must be dropped.
    walking_pad::set_status(*pad, 5, DeviceState::Error, Detail::ConnectFailed);
    ble::add_found_device(*pad, 5, FoundDevice{"walking-pad-5-0", "Pad"});
    ble::touch_state(*pad, 5);
    walking_pad::apply_step_reading(*pad, 5, 100);
    EXPECT_FALSE(watcher.has_changed());
    {
        // The block ends the life of this guard before the calls below use the same record.
        auto fields = pad->record.lock();
        EXPECT_EQ(fields->state, DeviceState::Idle);
        EXPECT_TRUE(fields->devices.empty());
        EXPECT_FALSE(fields->last_count);
        fields->shut_down = true;
    }
    // The generation matches now, so the shut_down flag alone has to stop this call.
    walking_pad::set_status(*pad, 6, DeviceState::Error, Detail::ConnectFailed);
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_EQ(pad->record.lock()->state, DeviceState::Idle);

    auto other = walking_pad::WalkingPadState::create(clock);
    auto other_watcher = other->subscribe();
    other->record.poison_for_test();
    // A new record has generation 0, which leaves the poisoned lock as the only reason to do
    // nothing.
    ble::touch_state(*other, 0);
    EXPECT_FALSE(other_watcher.has_changed());
    EXPECT_EQ(other->current_generation(), std::nullopt);
    // Shutting down does not hide the generation; only the poisoned record reports none.
    EXPECT_EQ(pad->current_generation(), 6u);
}

TEST_F(PadState, TouchWakesWithoutChanging) {
    auto watcher = pad->subscribe();
    ble::touch_state(*pad, 0);
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(pad->record.lock()->state, DeviceState::Idle);
}

TEST_F(PadState, FoundDevicesAddAndRename) {
    ble::add_found_device(*pad, 0, FoundDevice{"walking-pad-0-0", std::nullopt});
    ble::add_found_device(*pad, 0, FoundDevice{"walking-pad-0-1", "B"});
    ble::rename_found_device(*pad, 0, "walking-pad-0-0", "A");
    // Subscribed after the additions, so the change seen below can come only from the rename with
    // the unknown id.
    auto watcher = pad->subscribe();
    // An unknown id changes nothing but still wakes.
    ble::rename_found_device(*pad, 0, "walking-pad-9-9", "Z");
    EXPECT_TRUE(watcher.has_changed());
    const std::vector<FoundDevice> expected = {{"walking-pad-0-0", "A"}, {"walking-pad-0-1", "B"}};
    EXPECT_EQ(pad->record.lock()->devices, expected);

    walking_pad::FoundList scan(7);
    walking_pad::register_found_device(scan, 1, std::nullopt);
    // The second registration gets index 1, so the nameless first one uses up an index as well.
    EXPECT_EQ(walking_pad::register_found_device(scan, 2, "KS-A1"),
              walking_pad::Registration(ble::RegisteredNew{"walking-pad-7-1", "KS-A1"}));
}

TEST_F(PadState, StatusClearsTheReadingButKeepsTheSessionTotal) {
    pad->record.lock()->owner = test_support::pad_owner("account-1");
    // The first count is a baseline and adds no steps; the second gives 104 - 100 = 4.
    walking_pad::apply_step_reading(*pad, 0, 100);
    clock.advance(std::chrono::seconds(1));
    walking_pad::apply_step_reading(*pad, 0, 104);
    ASSERT_EQ(pad->record.lock()->steps, 4u);

    walking_pad::set_status(*pad, 0, DeviceState::Reconnecting, Detail::Reconnecting);
    {
        auto fields = pad->record.lock();
        EXPECT_EQ(fields->state, DeviceState::Reconnecting);
        EXPECT_EQ(fields->detail, Detail::Reconnecting);
        EXPECT_FALSE(fields->steps || fields->last_count || fields->reading_at ||
                     fields->reading_wall_ms);
        // Only the shown reading is cleared: the total of 4 and its owner have to outlive the lost
        // connection.
        EXPECT_EQ(fields->session_steps, 4u);
        EXPECT_EQ(fields->owner->account_id, "account-1");
    }
    // After the reconnection the first reading only sets a new baseline and
    // the total goes on.
    walking_pad::reset_reading(*pad, 0);
    EXPECT_EQ(pad->record.lock()->state, DeviceState::Waiting);
    walking_pad::apply_step_reading(*pad, 0, 7);
    clock.advance(std::chrono::seconds(1));
    walking_pad::apply_step_reading(*pad, 0, 9);
    // The rise from 7 to 9 adds 2 to the kept 4. Measured against the old count of 104, the new
    // readings would have looked like a drop.
    EXPECT_EQ(pad->record.lock()->steps, 6u);
}

TEST(PadStatusNames, LocaleKeySuffixes) {
    EXPECT_EQ(walking_pad::state_name(DeviceState::Reconnecting), "Reconnecting");
    EXPECT_EQ(walking_pad::state_name(DeviceState::Error), "Error");
    EXPECT_EQ(walking_pad::detail_name(Detail::ChooseAvailable), "ChooseAvailable");
    EXPECT_EQ(walking_pad::detail_name(Detail::Unsupported), "Unsupported");
    EXPECT_EQ(walking_pad::detail_name(Detail::None), "");
}

}  // namespace state_test
}  // namespace
