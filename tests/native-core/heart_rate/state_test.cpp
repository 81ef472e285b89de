/*
 * Checks that the heart rate record takes changes only under its current generation, and that a
 * watcher hears of the accepted ones. The writers pass a generation along with their data; on a
 * mismatch both the record and the watcher stay as they were. The second test follows a scan from
 * raw addresses through registration into the record's device list.
 */
#include "native-core/heart_rate/state.hpp"

#include <gtest/gtest.h>

#include "native-core/heart_rate/measurement.hpp"

namespace {
namespace state_test {

using ble::DeviceState;
using ble::FoundDevice;
using heart_rate::Detail;

TEST(HeartRateState, GenerationCheck) {
    base::FakeClock clock;
    auto strap = heart_rate::HeartRateState::create(clock);
    strap->record.lock()->generation = 6;
    auto watcher = strap->subscribe();

    // Flags 0x06 mean an 8-bit rate with sensor contact, so 0x48 reads as 72 bpm. The packet is
    // valid, which leaves the stale generation 5 as the reason it is dropped.
    const std::vector<std::uint8_t> live = {0x06, 0x48};
    heart_rate::set_status(*strap, 5, DeviceState::Error, Detail::NoAdapter);
    heart_rate::apply_measurement(*strap, 5, live);
    ble::add_found_device(*strap, 5, FoundDevice{"hr-5-0", std::nullopt});
    ble::rename_found_device(*strap, 5, "hr-5-0", "Strap");
    ble::touch_state(*strap, 5);
    EXPECT_FALSE(watcher.has_changed());
    {
        auto fields = strap->record.lock();
        EXPECT_EQ(fields->state, DeviceState::Idle);
        EXPECT_FALSE(fields->bpm);
        EXPECT_TRUE(fields->devices.empty());
    }

    // A touch under the matching generation wakes the watcher although no field has changed.
    ble::touch_state(*strap, 6);
    EXPECT_TRUE(watcher.has_changed());
    watcher.mark_seen();

    heart_rate::apply_measurement(*strap, 6, live);
    // Reconnecting also clears the reading applied just before, so bpm and reading_at are empty
    // below.
    heart_rate::set_status(*strap, 6, DeviceState::Reconnecting, Detail::Reconnecting);
    EXPECT_TRUE(watcher.has_changed());
    {
        auto fields = strap->record.lock();
        EXPECT_EQ(fields->state, DeviceState::Reconnecting);
        EXPECT_EQ(fields->detail, Detail::Reconnecting);
        EXPECT_FALSE(fields->bpm);
        EXPECT_FALSE(fields->reading_at);
        fields->shut_down = true;
    }
    watcher.mark_seen();
    // After shut_down even the current generation no longer notifies.
    ble::touch_state(*strap, 6);
    EXPECT_FALSE(watcher.has_changed());

    auto poisoned = heart_rate::HeartRateState::create(clock);
    auto poisoned_watcher = poisoned->subscribe();
    poisoned->record.poison_for_test();
    // A fresh record accepts generation 0, so only the poisoned lock stands in the way here; the
    // write is dropped without an exception.
    heart_rate::apply_measurement(*poisoned, 0, live);
    EXPECT_FALSE(poisoned_watcher.has_changed());
    EXPECT_EQ(poisoned->current_generation(), std::nullopt);
}

TEST(HeartRateState, RegistrationAndFoundList) {
    base::FakeClock clock;
    auto strap = heart_rate::HeartRateState::create(clock);
    ble::FoundList scan(7);
    for (const auto address : {0xA1ull, 0xB2ull}) {
        const auto answer = heart_rate::register_found_device(scan, address, std::nullopt);
        const auto* added = std::get_if<ble::RegisteredNew>(&answer);
        ASSERT_NE(added, nullptr);
        ble::add_found_device(*strap, 0, FoundDevice{added->id, added->name});
    }
    // The second sighting of 0xB2 brings a name. The answer carries the id it already had, hr-7-1,
    // so the entry is renamed and not added twice.
    const auto named = heart_rate::register_found_device(scan, 0xB2, "Polar H10");
    const auto* name = std::get_if<ble::RegisteredName>(&named);
    ASSERT_NE(name, nullptr);
    ble::rename_found_device(*strap, 0, name->id, name->name);
    const std::vector<FoundDevice> expected = {{"hr-7-0", std::nullopt}, {"hr-7-1", "Polar H10"}};
    EXPECT_EQ(strap->record.lock()->devices, expected);
    EXPECT_EQ(heart_rate::detail_name(Detail::NotStandard), "NotStandard");
    EXPECT_EQ(heart_rate::detail_name(Detail::Contact), "Contact");
}

}  // namespace state_test
}  // namespace
