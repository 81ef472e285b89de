/*
 * Pins down the text form of UUIDs and which kind of central a build gets, by running a table of
 * strings through the parser and by checking the dynamic type of the central returned.
 */
#include "native-core/ble/central.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "native-core/ble/simulation.hpp"

namespace {
namespace central_test {

TEST(BleUuid, ParsesWhatBluetoothNamesAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<ble::Uuid> parsed;
    };
    // In the third row the first 16 hexadecimal digits fill the high 64 bits and the last 16 the
    // low ones. The row with a dash missing still has 36 characters, so a length check alone would
    // not reject it.
    const Case cases[] = {
        {"0000180d-0000-1000-8000-00805f9b34fb", ble::Uuid::from_short(0x180D)},
        {"0000FE00-0000-1000-8000-00805F9B34FB", ble::Uuid::from_short(0xFE00)},
        {"12345678-9abc-def0-1234-56789abcdef0",
         ble::Uuid{0x1234'5678'9abc'def0ULL, 0x1234'5678'9abc'def0ULL}},
        {"0000180d-0000-1000-8000-00805f9b34f", std::nullopt},    // a digit short
        {"0000180d-0000-1000-8000-00805f9b34fbb", std::nullopt},  // a digit over
        {"0000180d00000-1000-8000-00805f9b34fb", std::nullopt},   // a dash missing
        {"0000180g-0000-1000-8000-00805f9b34fb", std::nullopt},   // not hexadecimal
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ble::parse_uuid(c.text), c.parsed);
        // Compares parsed values, not text, so the upper-case row holds whichever case to_string
        // writes.
        if (c.parsed) {
            EXPECT_EQ(ble::parse_uuid(ble::to_string(*c.parsed)), c.parsed);
        }
    }
}

TEST(BuildCentral, OnlyThePreviewReadsTheSimulation) {
    EXPECT_NE(std::dynamic_pointer_cast<ble::Simulation>(ble::central_for_build(true, {})),
              nullptr);
    // The installed and local builds ask BlueZ; creating the central
    // connects to nothing yet.
    EXPECT_EQ(std::dynamic_pointer_cast<ble::Simulation>(ble::central_for_build(false, {})),
              nullptr);
}

}  // namespace central_test
}  // namespace
