/*
 * Builds simulated pad frames for step counts from zero to the 24-bit maximum and checks that the
 * parser gets each count back from 20 bytes.
 */
#include "native-core/walking_pad/simulation.hpp"

#include <gtest/gtest.h>

#include "native-core/walking_pad/frames.hpp"

namespace {
namespace simulation_test {

TEST(PadSimulation, PadReadingFrameIsTheOneThePadParserReads) {
    for (std::uint32_t steps : {0u, 977u, 0x123456u, 0xFFFFFFu}) {
        const auto frame = walking_pad::vendor_reading_frame(steps);
        EXPECT_EQ(frame.size(), 20u);
        EXPECT_EQ(walking_pad::parse_wilink_frame(frame), steps);
    }
}

}  // namespace simulation_test
}  // namespace
