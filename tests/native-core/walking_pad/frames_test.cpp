/*
 * Feeds hand-made byte vectors to the two step parsers and compares the optional result, where
 * `nullopt` means the input was refused. The valid vendor frames are one recorded answer and the
 * output of `short_frame`; the refused ones come from breaking these through small lambdas that
 * work on copies. The treadmill table varies the flags and the length together, because the flags
 * decide where the step field lies and how long the value must be.
 */
#include "native-core/walking_pad/frames.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {
namespace frames_test {

using Bytes = std::vector<std::uint8_t>;

// A captured 20-byte answer of a real pad: 977 steps.
const Bytes kCaptured = {0xF8, 0xA2, 0x01, 0x3C, 0x01, 0x00, 0x02, 0x2A, 0x00, 0x00,
                         0x4F, 0x00, 0x03, 0xD1, 0xB4, 0x00, 0x00, 0x00, 0xE3, 0xFD};

// A 19-byte frame with `steps` and a correct check byte.
Bytes short_frame(std::uint32_t steps) {
    Bytes frame(19, 0);
    frame[0] = 0xF8;
    frame[1] = 0xA2;
    frame[5] = 0x33;
    frame[11] = static_cast<std::uint8_t>(steps >> 16);
    frame[12] = static_cast<std::uint8_t>(steps >> 8);
    frame[13] = static_cast<std::uint8_t>(steps);
    // The check byte is the low eight bits of the sum of bytes 1 to 16; the start byte stays out.
    // For 5 steps that is 0xA2 + 0x33 + 5 = 218, stored as 0xDA. It must be computed after the
    // step bytes are set.
    frame[17] =
        static_cast<std::uint8_t>(std::accumulate(frame.begin() + 1, frame.begin() + 17, 0));
    frame[18] = 0xFD;
    return frame;
}

TEST(WilinkFrames, RequestBytes) {
    const Bytes expected = {0xF7, 0xA2, 0x00, 0x00, 0xA2, 0xFD};
    EXPECT_EQ(Bytes(walking_pad::kWilinkRequest.begin(), walking_pad::kWilinkRequest.end()),
              expected);
}

TEST(WilinkFrames, Readings) {
    auto changed = [](Bytes frame, std::size_t at, std::uint8_t value) {
        frame[at] = value;
        return frame;
    };
    auto cut = [](Bytes frame, std::size_t size) {
        frame.resize(size);
        return frame;
    };
    // Cutting to 18 bytes loses the end marker, so it is put back; otherwise the row would also
    // fail for its last byte.
    Bytes eighteen = cut(short_frame(5), 18);
    eighteen[17] = 0xFD;
    struct Case {
        const char* what;
        Bytes frame;
        std::optional<std::uint32_t> steps;
    };
    const Case cases[] = {
        {"captured 20-byte frame", kCaptured, 977},
        {"19-byte frame", short_frame(0x012345), 0x012345},
        {"largest counter", short_frame(0xFFFFFF), 0xFFFFFF},
        {"wrong check byte", changed(kCaptured, 18, 0xE4), std::nullopt},
        {"wrong check, short form", changed(short_frame(5), 17, 0), std::nullopt},
        {"wrong start", changed(kCaptured, 0, 0xF7), std::nullopt},
        {"wrong kind", changed(kCaptured, 1, 0xA3), std::nullopt},
        {"wrong end", changed(kCaptured, 19, 0xFE), std::nullopt},
        {"18 bytes", eighteen, std::nullopt},
        {"21 bytes",
         [] {
             // The first 20 bytes are still a valid frame and the last byte is still 0xFD, so the
             // length has to refuse it.
             Bytes b = kCaptured;
             b.push_back(0xFD);
             return b;
         }(),
         std::nullopt},
        {"20 bytes checked as the short form",
         [] {
             // Byte 17 holds the check for the short form, 0xDA, but at 20 bytes the check is
             // expected at byte 18. There stands 0xFD, while bytes 1 to 17 add up to 0xB4.
             Bytes b = short_frame(5);
             b.push_back(0xFD);
             return b;
         }(),
         std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walking_pad::parse_wilink_frame(c.frame), c.steps) << c.what;
}

TEST(TreadmillData, StepField) {
    struct Case {
        const char* what;
        Bytes value;
        std::optional<std::uint16_t> steps;
    };
    // Flags come low byte first: {0x00, 0x20} is 0x2000, bit 13, which announces the steps. Bit 0
    // works in reverse: when clear, two speed bytes follow. Hence 2 + 2 + 3 = 7 bytes with speed
    // and 2 + 3 = 5 without.
    const Case cases[] = {
        {"speed present: 7 bytes", {0x00, 0x20, 0x10, 0x01, 0x34, 0x12, 0x00}, 0x1234},
        {"speed present, 6 bytes", {0x00, 0x20, 0x10, 0x01, 0x34, 0x12}, std::nullopt},
        {"speed present, 8 bytes", {0x00, 0x20, 0x10, 0x01, 0x34, 0x12, 0x00, 0x00}, std::nullopt},
        {"speed absent: 5 bytes", {0x01, 0x20, 0x34, 0x12, 0x00}, 0x1234},
        {"speed absent, 7 bytes", {0x01, 0x20, 0x10, 0x01, 0x34, 0x12, 0x00}, std::nullopt},
        {"bit 14 set", {0x00, 0x60, 0x10, 0x01, 0x34, 0x12, 0x00}, std::nullopt},
        {"bit 15 set", {0x00, 0xA0, 0x10, 0x01, 0x34, 0x12, 0x00}, std::nullopt},
        {"no step field", {0x00, 0x00, 0x10, 0x01, 0x34, 0x12, 0x00}, std::nullopt},
        {"one byte", {0x00}, std::nullopt},
        {"flags only", {0x01, 0x20}, std::nullopt},
        // Distance (3) and elapsed time (2) after the speed (2): steps at 9.
        {"distance and time", {0x04, 0x24, 1, 2, 3, 4, 5, 6, 7, 0xCD, 0xAB, 0}, 0xABCD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walking_pad::parse_ftms_steps(c.value), c.steps) << c.what;

    // Every optional field at once: the flags, then 2 + 2 + 3 + 4 + 4 + 1 + 1 + 5 + 1 + 1 + 2 +
    // 2 + 4 = 32 bytes of fields.
    Bytes all(2 + 32 + 3, 0);
    // 0x3FFE sets bits 1 to 13 and leaves bit 0 clear, so the speed is present too. The steps
    // start at 2 + 32 = 34.
    all[0] = 0xFE;
    all[1] = 0x3F;
    all[34] = 0x02;
    all[35] = 0x01;
    EXPECT_EQ(walking_pad::parse_ftms_steps(all), 0x0102);
}

}  // namespace frames_test
}  // namespace
