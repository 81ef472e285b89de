/*
 * Feeds raw measurement bytes to the strap's state and checks what it then shows. The first byte
 * holds flags that decide how long the value must be and whether its rate counts; the outcome is a
 * state, a detail and, for a usable rate, the rate with its time. No radio or runtime is needed,
 * only a fake clock.
 */
#include "native-core/heart_rate/measurement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace measurement_test {

using ble::DeviceState;
using heart_rate::Detail;

TEST(HeartRateMeasurement, ValuesAndWhatTheStrapShows) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> value;
        DeviceState state;
        Detail detail;
        std::optional<std::uint16_t> bpm;
    };
    // Flag 0x01 means a two-byte rate, low byte first, 0x04 without 0x02 means no skin contact,
    // 0x08 adds two bytes of energy and 0x10 adds one or more two-byte intervals. The length must
    // fit exactly: 0x19 needs 1 + 2 + 2 + 2 = 7 bytes. The bytes 0x2C, 0x01 give 300, the highest
    // rate accepted here, and 0x2D, 0x01 give 301, which is refused. Zero is no reading, but no
    // error either.
    const Case cases[] = {
        {"contact detected", {0x06, 0x48}, DeviceState::Live, Detail::None, 72},
        {"contact not detected", {0x04, 0x48}, DeviceState::Waiting, Detail::Contact, std::nullopt},
        {"contact unknown", {0x02, 0x48}, DeviceState::Live, Detail::None, 72},
        {"16-bit needs 3 bytes", {0x01, 0x48}, DeviceState::Waiting, Detail::Invalid, std::nullopt},
        {"16-bit", {0x01, 0x48, 0x00}, DeviceState::Live, Detail::None, 72},
        {"RR announced, one byte",
         {0x10, 0x48, 0x00},
         DeviceState::Waiting,
         Detail::Invalid,
         std::nullopt},
        {"RR interval", {0x10, 0x48, 0x00, 0x04}, DeviceState::Live, Detail::None, 72},
        {"two RR intervals", {0x10, 0x48, 1, 2, 3, 4}, DeviceState::Live, Detail::None, 72},
        {"RR and a half",
         {0x10, 0x48, 1, 2, 3},
         DeviceState::Waiting,
         Detail::Invalid,
         std::nullopt},
        {"one byte too many",
         {0x00, 0x48, 0x00},
         DeviceState::Waiting,
         Detail::Invalid,
         std::nullopt},
        {"energy", {0x08, 0x48, 0x10, 0x00}, DeviceState::Live, Detail::None, 72},
        {"energy cut short",
         {0x08, 0x48, 0x10},
         DeviceState::Waiting,
         Detail::Invalid,
         std::nullopt},
        {"energy and RR",
         {0x19, 0x48, 0x00, 0x10, 0x00, 0x20, 0x03},
         DeviceState::Live,
         Detail::None,
         72},
        {"301", {0x01, 0x2D, 0x01}, DeviceState::Waiting, Detail::Invalid, std::nullopt},
        {"300", {0x01, 0x2C, 0x01}, DeviceState::Live, Detail::None, 300},
        {"zero", {0x00, 0x00}, DeviceState::Waiting, Detail::None, std::nullopt},
        {"no contact beats a bad rate",
         {0x05, 0x2D, 0x01},
         DeviceState::Waiting,
         Detail::Contact,
         std::nullopt},
        {"empty", {}, DeviceState::Waiting, Detail::Invalid, std::nullopt},
        {"flags only", {0x00}, DeviceState::Waiting, Detail::Invalid, std::nullopt},
    };
    base::FakeClock clock;
    for (const auto& c : cases) {
        // A new state for each case, so an expected empty rate cannot be hidden or faked by the
        // case before.
        auto strap = heart_rate::HeartRateState::create(clock);
        auto watcher = strap->subscribe();
        heart_rate::apply_measurement(*strap, 0, c.value);
        // Refused values must wake watchers too, because the detail they set has to be shown.
        EXPECT_TRUE(watcher.has_changed()) << c.what;
        auto fields = strap->record.lock();
        EXPECT_EQ(fields->state, c.state) << c.what;
        EXPECT_EQ(fields->detail, c.detail) << c.what;
        EXPECT_EQ(fields->bpm, c.bpm) << c.what;
        // The rate and its time are set together or not at all.
        EXPECT_EQ(fields->reading_at.has_value(), c.bpm.has_value()) << c.what;
        if (fields->reading_at) {
            EXPECT_EQ(*fields->reading_at, clock.mono()) << c.what;
        }
    }
}

TEST(HeartRateMeasurement, AnInvalidValueClearsTheLiveRate) {
    base::FakeClock clock;
    auto strap = heart_rate::HeartRateState::create(clock);
    const std::vector<std::uint8_t> live = {0x06, 0x48};
    // The flags announce a two-byte rate but only one byte follows. The old 72 must not stay on
    // display with its old time.
    const std::vector<std::uint8_t> bad = {0x01, 0x48};
    heart_rate::apply_measurement(*strap, 0, live);
    ASSERT_EQ(strap->record.lock()->bpm, 72);
    heart_rate::apply_measurement(*strap, 0, bad);
    EXPECT_FALSE(strap->record.lock()->bpm);
    EXPECT_FALSE(strap->record.lock()->reading_at);
}

}  // namespace measurement_test
}  // namespace
