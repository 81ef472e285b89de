/*
 * Drives simulated Bluetooth peripherals on a test runtime whose clock can be checked to the exact
 * second, so hangs and time-outs need no tolerance. Each simulation test builds its own runtime
 * and world, adds or previews peripherals, and runs asynchronous calls to their end with block_on.
 * It then reads back what the peripheral recorded or what a stream delivered. The tests share no
 * world, so behaviour scripted in one cannot reach another.
 */
#include "native-core/ble/simulation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {
namespace simulation_test {

using namespace std::chrono_literals;
using ble::Behaviour;
using ble::Op;

// The 16-bit number fills the low half of the first group, so 0x180D becomes 0000180d and the
// remaining groups stay fixed.
TEST(BleUuid, ShortFormsSitInTheBaseUuid) {
    EXPECT_EQ(ble::to_string(ble::Uuid::from_short(0x180D)),
              "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(ble::to_string(ble::Uuid::from_short(0xFE02)),
              "0000fe02-0000-1000-8000-00805f9b34fb");
}

TEST(BleSimulation, ScriptedAnswersInTurnThenTheDefault) {
    rt::TestRuntime runtime;
    ble::Simulation world;
    auto radio = world.add_adapter();
    ble::PeripheralSetup setup;
    setup.address = 0x42;
    auto device = radio->add_peripheral(setup);
    device->set(Op::Connect, Behaviour::succeeds(1s));
    device->queue(Op::Connect, {Behaviour::fails("Out of range."), Behaviour::hang()});

    // The outer result is empty when the time-out wins, and the inner one is the connection's own
    // answer, so a refusal and a hang show up at different levels.
    auto connect = [&] { return runtime.block_on(rt::timeout(5s, device->connect())); };
    const auto started = runtime.now();
    auto first = connect();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              tl::unexpected(ble::ConnectError{ble::ConnectFailure::Refused, "Out of range."}));
    EXPECT_FALSE(connect());  // hangs until the time-out drops it
    // The refusal takes no time and the hang uses up the whole 5 s. The third attempt adds the
    // default's 1 s, which gives the 6 s below.
    EXPECT_EQ(runtime.now() - started, 5s);
    EXPECT_FALSE(device->connected());
    auto third = connect();
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(runtime.now() - started, 6s);
    // The attempt dropped by the time-out still counts as a call, and dropping it does not count
    // as a disconnection.
    EXPECT_EQ(device->calls(Op::Connect), 3u);
    EXPECT_EQ(device->calls(Op::Disconnect), 0u);
}

TEST(BleSimulation, LinkLossEndsNotificationStreams) {
    rt::TestRuntime runtime;
    ble::Simulation world;
    auto radio = world.add_adapter();
    ble::PeripheralSetup setup;
    setup.address = 0x42;
    auto device = radio->add_peripheral(setup);
    auto opened = runtime.block_on(device->notifications());
    ASSERT_TRUE(opened);
    const ble::Uuid any = ble::Uuid::from_short(0x2A37);
    device->notify({any, any, {1}});
    // The stream is read only after the loss, so it must still hand out what it already held: the
    // value 1 arrives, then an empty result marks the end.
    device->drop_link();
    device->notify({any, any, {2}});  // after the loss: nobody hears it
    auto stream = std::move(*opened);
    auto got = runtime.block_on(stream.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, base::Bytes{1});
    EXPECT_FALSE(runtime.block_on(stream.recv()));
}

// A peripheral asked once a second for a day keeps its latest few writes
// and the count of all of them, not every request.
TEST(BleSimulation, KeepsTheLatestWritesAndCountsThemAll) {
    rt::TestRuntime runtime;
    ble::Simulation world;
    auto radio = world.add_adapter();
    ble::PeripheralSetup setup;
    setup.address = 0x42;
    auto device = radio->add_peripheral(setup);
    const ble::Characteristic request{ble::Uuid::from_short(0xFE02), ble::Uuid::from_short(0xFE00),
                                      ble::kWrite};
    // Three writes over the limit push out numbers 0, 1 and 2, so the oldest one kept carries the
    // value 3.
    const std::size_t total = ble::SimulatedPeripheral::kKeptWrites + 3;
    for (std::size_t i = 0; i < total; ++i) {
        const auto sent = runtime.block_on(
            device->write(request, {static_cast<std::uint8_t>(i)}, ble::WriteType::WithResponse));
        ASSERT_TRUE(sent);
    }
    EXPECT_EQ(device->write_count(), total);
    const auto kept = device->writes();
    ASSERT_EQ(kept.size(), ble::SimulatedPeripheral::kKeptWrites);
    EXPECT_EQ(kept.front().value, base::Bytes{3});
    EXPECT_EQ(kept.back().value, base::Bytes{static_cast<std::uint8_t>(total - 1)});
}

ble::PeripheralSetup shown_second() {
    ble::PeripheralSetup setup;
    setup.address = 0xB2;
    return setup;
}

ble::PeripheralSetup shown_first() {
    ble::PeripheralSetup setup;
    setup.address = 0xA1;
    return setup;
}

TEST(BleSimulation, PreviewShowsWhatItIsGivenInAddressOrder) {
    rt::TestRuntime runtime;
    auto adapters =
        runtime.block_on(ble::Simulation::preview({shown_second(), shown_first()})->adapters());
    ASSERT_TRUE(adapters);
    ASSERT_EQ(adapters->size(), 1u);
    auto radio = adapters->front();
    // Subscribing before the scan starts means the test does not depend on earlier events being
    // replayed.
    auto events = runtime.block_on(radio->events());
    ASSERT_TRUE(events);
    ASSERT_TRUE(runtime.block_on(radio->start_scan({})));
    // The loop below uses try_recv, which does not wait, so the scan's pending work has to run
    // first.
    runtime.run_until_idle();
    std::vector<std::uint64_t> seen;
    while (auto event = events->try_recv()) seen.push_back(event->peripheral);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0xA1, 0xB2}));
}

}  // namespace simulation_test
}  // namespace
