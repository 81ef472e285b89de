/*
 * Checks how advertisements become a bounded list of devices. A name is first cleaned, or found
 * unusable; registration then matches the advertiser by address and answers with a new entry, a
 * name learned late, or nothing. The FoundList carries the state from call to call, so the order
 * of calls within a test decides the ids and answers expected.
 */
#include "native-core/ble/devices.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace devices_test {

using ble::clean_device_name;
using ble::FoundList;
using ble::RegisteredName;
using ble::RegisteredNew;
using ble::Registration;

TEST(DeviceNames, CleanUp) {
    struct Case {
        std::string advertised;
        std::optional<std::string> cleaned;
    };
    // The explicit length 3 keeps the row of control bytes whole: without it the string would end
    // at its leading NUL and repeat the empty row. In the last row 63 letters and one two-byte
    // character make 64 characters in 65 bytes, so a cut by bytes would fail.
    const Case cases[] = {
        {"KS-ST-A1P", "KS-ST-A1P"},
        {"  Pad\a X  ", "Pad X"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {"   \u200B\u200B ", std::nullopt},
        {"", std::nullopt},
        {std::string("\0\x1F\x7F", 3), std::nullopt},
        // Dropped characters do not count towards the 64.
        {std::string(10, '\t') + std::string(64, 'b') + "c", std::string(64, 'b')},
        // Every invisible format character goes, wherever it sits.
        {"W\u00ADa\u034Fl\u061Ck\u200Fi\u202An\u202Eg\u2060P\u2069a\uFEFFd\uFFF9\uFFFB",
         "WalkingPad"},
        {"\u0085Pad\u0080", "Pad"},        // C1 controls
        {"\u00A0Pad\u3000", "Pad"},        // Unicode white space trimmed
        {"Pad \u00A0 X", "Pad \u00A0 X"},  // kept inside
        {"Läufer 5", "Läufer 5"},          // other letters stay
        {"\xFFPad", "\uFFFDPad"},          // a byte that is not UTF-8 shows as U+FFFD
        {std::string(63, 'x') + "\u00E9\u00E9",
         std::string(63, 'x') + "\u00E9"},  // characters, not bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_device_name(c.advertised), c.cleaned) << c.advertised;
}

TEST(DeviceRegistration, IdsNamesAndTheFirstNameStays) {
    FoundList list(7);
    // An advertiser is listed before its name is known; the name then arrives under the same id.
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xA1, std::nullopt),
              Registration(RegisteredNew{"hr-7-0", std::nullopt}));
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xA1, "  Pad\a X  "),
              Registration(RegisteredName{"hr-7-0", "Pad X"}));
    // An empty Registration means that nothing changed.
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xA1, "Other"), Registration());
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xA1, std::nullopt), Registration());
    // An unusable name names nothing.
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xB2, " \u200B"),
              Registration(RegisteredNew{"hr-7-1", std::nullopt}));
    // The entry is still nameless, which is why "Strap" is accepted next.
    EXPECT_EQ(ble::register_advertiser(list, "hr-", 0xB2, "\u200B"), Registration());
    // Only the low 48 bits of the address count.
    EXPECT_EQ(ble::register_advertiser(list, "hr-", (0xFFFFull << 48) | 0xB2, "Strap"),
              Registration(RegisteredName{"hr-7-1", "Strap"}));
    EXPECT_EQ(list.entries.size(), 2u);
}

TEST(DeviceRegistration, TheThirtyThirdAdvertiserIsIgnored) {
    FoundList list(3);
    // Each address equals the index its id should end in, from 0 to 31.
    for (std::uint64_t address = 0; address < 32; ++address) {
        const auto got = ble::register_advertiser(list, "walking-pad-", address, "Pad");
        ASSERT_EQ(got,
                  Registration(RegisteredNew{"walking-pad-3-" + std::to_string(address), "Pad"}));
    }
    EXPECT_EQ(ble::register_advertiser(list, "walking-pad-", 32, "Pad"), Registration());
    EXPECT_EQ(list.entries.size(), 32u);
    // One already listed is still answered.
    EXPECT_EQ(ble::register_advertiser(list, "walking-pad-", 31, "Pad"), Registration());
}

TEST(DeviceRegistration, GenerationKeepsIdsApartAcrossScans) {
    FoundList first(3);
    FoundList second(4);
    // Address and index are the same in both lists, so only the generation tells hr-3-0 from
    // hr-4-0.
    EXPECT_EQ(ble::register_advertiser(first, "hr-", 1, std::nullopt),
              Registration(RegisteredNew{"hr-3-0", std::nullopt}));
    EXPECT_EQ(ble::register_advertiser(second, "hr-", 1, std::nullopt),
              Registration(RegisteredNew{"hr-4-0", std::nullopt}));
}

}  // namespace devices_test
}  // namespace
