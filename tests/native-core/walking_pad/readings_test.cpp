/*
 * Feeds counter readings into a pad's state under a fake clock and checks two results: the running
 * step total in the record and the samples sent to subscribers. A reading is compared with the
 * previous one, the baseline, and their difference is added to the total. Gaps in time, clock
 * jumps, a falling counter or an unreadable frame make the next usable reading a new baseline
 * instead. A sample has stricter conditions than the total: it also needs an owner and a plausible
 * step rate.
 */
#include "native-core/walking_pad/readings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "native-core/walking_pad/frames.hpp"
#include "support/device_requests.hpp"

namespace {
namespace readings_test {

using namespace std::chrono_literals;
using walking_pad::Detail;
using walking_pad::DeviceState;
using walking_pad::StepSample;

constexpr std::uint64_t kStartMs = 1'700'000'000'000ULL;

class StepReadings : public ::testing::Test {
  protected:
    // The declaration order matters: `pad` is created from `clock`, and `samples` subscribes to
    // `pad`.
    base::FakeClock clock{kStartMs};
    std::shared_ptr<walking_pad::WalkingPadState> pad = walking_pad::WalkingPadState::create(clock);
    rt::BroadcastReceiver<StepSample> samples = pad->subscribe_samples();

    void SetUp() override { pad->record.lock()->owner = test_support::pad_owner("acc"); }

    // An empty `counter` stands for a frame that could not be parsed. The 0 is the generation the
    // first test expects back in its sample.
    void read(std::optional<std::uint32_t> counter) {
        walking_pad::apply_step_reading(*pad, 0, counter);
    }
    // Empties the receiver, so a later call returns just the samples sent since this one.
    std::vector<StepSample> drain() {
        std::vector<StepSample> out;
        while (auto got = samples.try_recv()) out.push_back(*got);
        return out;
    }
    // Empty after an unreadable frame, which is different from the 0 shown once a baseline is set.
    std::optional<std::uint64_t> shown() { return pad->record.lock()->steps; }
};

TEST_F(StepReadings, PlausibleDeltaMakesASample) {
    read(100);
    EXPECT_EQ(shown(), 0u);
    EXPECT_TRUE(drain().empty());  // the first reading only sets the baseline
    clock.advance(1s);
    read(104);
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].owner->account_id, "acc");
    EXPECT_EQ(got[0].owner, pad->record.lock()->owner);  // shared, not copied
    EXPECT_EQ(got[0].generation, 0u);
    EXPECT_EQ(got[0].started_at_ms, kStartMs);
    EXPECT_EQ(got[0].ended_at_ms, kStartMs + 1000);
    EXPECT_EQ(got[0].steps, 4u);
    EXPECT_EQ(shown(), 4u);
    // This guard lives to the end of the test, so `shown()`, which locks the same record, is
    // called before it.
    auto fields = pad->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Live);
    EXPECT_EQ(fields->detail, Detail::None);
}

TEST_F(StepReadings, RateBoundRefusesTheSampleButCountsTheSteps) {
    read(100);
    clock.advance(1s);
    read(110);  // ceil(1000 / 200) + 5 = 10: just allowed
    clock.advance(1s);
    read(121);  // 11: counted, no sample
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].steps, 10u);
    EXPECT_EQ(shown(), 21u);

    clock.advance(1s);
    // The refused reading of 121 still became the baseline: 151 - 121 = 30 brings 21 to 51.
    // Measured from 110, steps would be counted twice.
    read(151);  // 30 steps in a second
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(shown(), 51u);
}

TEST_F(StepReadings, SilenceOfFiveSecondsDropsTheBaseline) {
    read(100);
    clock.advance(4999ms);
    read(102);
    EXPECT_EQ(shown(), 2u);
    clock.advance(5s);
    read(150);
    EXPECT_EQ(shown(), 2u);  // no delta across the gap
    clock.advance(1s);
    read(152);
    EXPECT_EQ(shown(), 4u);  // 150 was the new baseline
}

// A reading 5 s or more after the previous one (on either clock) is no
// baseline: that bound, not the minute a stored interval may span, is the
// longest stretch one sample covers.
TEST_F(StepReadings, ASampleSpansLessThanFiveSeconds) {
    for (const auto gap : {4'999ms, 5'000ms}) {
        SCOPED_TRACE(gap.count());
        // A new state starts without total, baseline or owner, so the receiver has to be replaced
        // and `SetUp` run again to set the owner.
        pad = walking_pad::WalkingPadState::create(clock);
        samples = pad->subscribe_samples();
        SetUp();
        read(100);
        const std::uint64_t started = clock.wall_ms();
        clock.advance(gap);
        // 10 steps are well inside the rate bound of ceil(4999 / 200) + 5 = 30, so the gap alone
        // decides the outcome.
        read(110);
        const auto got = drain();
        if (gap == 4'999ms) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].started_at_ms, started);
            EXPECT_EQ(got[0].ended_at_ms - got[0].started_at_ms, 4'999u);
            EXPECT_EQ(shown(), 10u);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(shown(), 0u);  // a new baseline
        }
    }
}

TEST_F(StepReadings, WallClockJumpsDropTheBaseline) {
    read(100);
    // A sample from here would end 10 ms before it starts.
    clock.set_wall_ms(kStartMs - 10);  // set back
    read(103);
    EXPECT_EQ(shown(), 0u);
    clock.set_wall_ms(kStartMs + 60'000);  // forward, monotonic barely moved
    read(105);
    EXPECT_EQ(shown(), 0u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(StepReadings, RestartedCounterOnlySetsTheBaseline) {
    read(5000);
    clock.advance(1s);
    // 12 is below 5000, so there is no usable difference; 12 becomes the baseline and 15 then adds
    // 3.
    read(12);
    EXPECT_EQ(shown(), 0u);
    clock.advance(1s);
    read(15);
    EXPECT_EQ(shown(), 3u);

    // The 16-bit Treadmill Data counter wrapping looks the same.
    walking_pad::reset_reading(*pad, 0);
    // Without the reset, 65534 would be measured against 15 and add 65519 steps. The total of 3
    // outlives the reset.
    read(65534);
    clock.advance(1s);
    read(1);
    EXPECT_EQ(shown(), 3u);
}

TEST_F(StepReadings, UnparsableFrameShowsInvalidAndDropsTheBaseline) {
    read(100);
    clock.advance(1s);
    read(103);
    const std::vector<std::uint8_t> bad(18, 0);
    read(walking_pad::parse_wilink_frame(bad));
    {
        // The steps shown are cleared but the session's total is kept, so the next good reading
        // shows 3 again. The braces release the lock before `shown()` takes it.
        auto fields = pad->record.lock();
        EXPECT_EQ(fields->state, DeviceState::Waiting);
        EXPECT_EQ(fields->detail, Detail::Invalid);
        EXPECT_FALSE(fields->steps || fields->last_count || fields->reading_at ||
                     fields->reading_wall_ms);
        EXPECT_EQ(fields->session_steps, 3u);
    }
    clock.advance(1s);
    read(200);
    EXPECT_EQ(shown(), 3u);
}

TEST_F(StepReadings, NoOwnerNoSample) {
    pad->record.lock()->owner.reset();
    read(100);
    clock.advance(1s);
    read(102);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(shown(), 2u);
}

TEST_F(StepReadings, TotalSaturates) {
    // Adding 3 to this total would wrap round to 1 in 64 bits.
    pad->record.lock()->session_steps = UINT64_MAX - 1;
    read(100);
    clock.advance(1s);
    read(103);
    EXPECT_EQ(shown(), UINT64_MAX);
}

}  // namespace readings_test
}  // namespace
