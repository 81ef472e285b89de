/*
 * Runs the strap's scan and its connect-and-stream attempt against a simulated radio, without the
 * session that normally drives them. Time is virtual: tests advance the runtime and then look at
 * the shared strap record, which both tasks write to. The simulated devices count calls and can be
 * told to hang, fail or answer late, so each step's failure can be matched to its detail code.
 */
#include "native-core/heart_rate/bluetooth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "native-core/ble/simulation.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/device_steps.hpp"

namespace {
namespace bluetooth_test {

using namespace std::chrono_literals;
using ble::CentralEvent;
using ble::DeviceState;
using ble::FoundDevice;
using ble::Op;
using heart_rate::Detail;
namespace strap_ble = heart_rate;

// A match needs all three parts: the characteristic's id, the service it sits under, and the
// notify property. Later tests change one part at a time.
const ble::Characteristic kMeasurement{strap_ble::kHeartRateMeasurement,
                                       strap_ble::kHeartRateService, ble::kNotify};

class StrapBluetooth : public ::testing::Test {
  protected:
    // Declared first because the strap takes its clock from it. Members are destroyed in reverse
    // order, so the runtime also goes last.
    rt::TestRuntime runtime;
    std::shared_ptr<heart_rate::HeartRateState> strap =
        heart_rate::HeartRateState::create(runtime.clock());
    std::shared_ptr<ble::Simulation> world = std::make_shared<ble::Simulation>();
    std::shared_ptr<ble::SimulatedAdapter> radio = world->add_adapter();
    std::shared_ptr<ble::PeripheralMap> peripherals = std::make_shared<ble::PeripheralMap>();

    // Adds a device that advertises the heart rate service. What it really offers after connecting
    // is set separately, so a test can build a strap that advertises heart rates and then lacks
    // the measurement.
    std::shared_ptr<ble::SimulatedPeripheral> add_strap(std::uint64_t address,
                                                        std::vector<ble::Characteristic> found = {
                                                            kMeasurement}) {
        ble::PeripheralSetup setup;
        setup.address = address;
        setup.services = {strap_ble::kHeartRateService};
        setup.characteristics = std::move(found);
        return radio->add_peripheral(setup);
    }
    rt::Task<tl::expected<std::size_t, Detail>> scan() {
        return test_support::scan_as(&heart_rate::detail_of, radio, peripherals,
                                     heart_rate::strap_device(strap), 0);
    }
    // Makes a single attempt and returns the detail it ended with; there is no reconnecting at
    // this level.
    rt::Task<Detail> stream(const std::shared_ptr<ble::SimulatedPeripheral>& peripheral) {
        return test_support::connect_and_stream_as(&heart_rate::detail_of, peripheral,
                                                   heart_rate::strap_device(strap), 0);
    }
    std::vector<FoundDevice> listed() { return strap->record.lock()->devices; }
    // Reads both fields under one lock, so the pair belongs to the same moment.
    std::pair<DeviceState, Detail> test_status() {
        auto fields = strap->record.lock();
        return {fields->state, fields->detail};
    }
};

ble::Sighting sighting(rt::Duration at, CentralEvent::Kind kind, std::string name = "") {
    ble::Sighting seen;
    seen.at = at;
    seen.kind = kind;
    seen.name = std::move(name);
    return seen;
}

TEST_F(StrapBluetooth, StrapIsListedOnceAndItsNameFilledInLater) {
    ble::PeripheralSetup setup;
    setup.address = 0xE1;
    setup.services = {strap_ble::kHeartRateService};
    // The times count from the start of the scan. The checks below fall between them, at 1.5 s,
    // 2.5 s and 5.5 s.
    setup.sightings = {sighting(0s, CentralEvent::Kind::DeviceDiscovered),
                       sighting(1s, CentralEvent::Kind::DeviceUpdated),
                       sighting(2s, CentralEvent::Kind::DeviceUpdated, "\x01Polar H10 "),
                       sighting(3s, CentralEvent::Kind::ServicesAdvertised, "Someone else"),
                       sighting(4s, CentralEvent::Kind::DeviceUpdated)};
    radio->add_peripheral(setup);
    // Heard anyway (another app's scan), but it does not offer heart rates.
    ble::PeripheralSetup other;
    other.address = 0xE2;
    other.name = "Speaker";
    radio->add_peripheral(other);

    auto watcher = strap->subscribe();
    auto scanning = runtime.spawn(scan());
    runtime.advance(1500ms);
    // Two sightings have arrived by now, both without a name. They give one entry, and the missing
    // name stays empty instead of becoming an empty string.
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"hr-0-0", std::nullopt}}));
    // Resets the watcher, so the change seen a second later can only come from what happens after
    // this point.
    watcher.mark_seen();
    radio->emit({CentralEvent::Kind::DeviceDiscovered, 0xE2});
    runtime.advance(1s);
    // The control character in front and the space at the end are removed from the advertised
    // name. The speaker heard in the meantime is not listed.
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"hr-0-0", "Polar H10"}}));
    EXPECT_TRUE(watcher.has_changed());  // the rename
    watcher.mark_seen();
    // Passes the sightings at 3 s and 4 s. Neither the other name nor the nameless update may
    // alter the entry or wake a watcher.
    runtime.advance(3s);
    EXPECT_FALSE(watcher.has_changed());  // the first name stays

    EXPECT_EQ(runtime.block_on(scanning.join()), 1u);
    EXPECT_EQ(radio->scan_services(), std::vector<ble::Uuid>{strap_ble::kHeartRateService});
    ASSERT_EQ(peripherals->size(), 1u);
    EXPECT_EQ(peripherals->begin()->first, "hr-0-0");
}

TEST_F(StrapBluetooth, HangingStateQueryDelaysTheScanByThreeSeconds) {
    radio->set(Op::AdapterState, ble::Behaviour::hang());
    add_strap(0xE1);
    const auto started = runtime.now();
    EXPECT_EQ(runtime.block_on(scan()), 1u);
    // Three seconds of waiting for the state query, then twelve of scanning. The query giving no
    // answer does not cancel the scan.
    EXPECT_EQ(runtime.now() - started, 15s);
    EXPECT_EQ(listed().size(), 1u);

    // A failed query tells nothing about the power, so the scan goes ahead even though the radio
    // is off. Only a query that answers with the off state, as in the last step, ends in
    // BluetoothOff.
    radio->set(Op::AdapterState, ble::Behaviour::fails());
    radio->set_power(ble::AdapterState::PoweredOff);
    EXPECT_EQ(runtime.block_on(scan()), 1u);

    radio->set(Op::AdapterState, ble::Behaviour::succeeds());
    EXPECT_EQ(runtime.block_on(scan()), tl::unexpected(Detail::BluetoothOff));
}

TEST_F(StrapBluetooth, StreamsHeartRatesOfTheMeasurementOnly) {
    // The first characteristic has the right id under a foreign service. Matching by id alone
    // would pick it, since it comes first.
    auto device = add_strap(
        0xE1, {{strap_ble::kHeartRateMeasurement, ble::Uuid::from_short(0x1234), ble::kNotify},
               kMeasurement});
    auto attempt = runtime.spawn(stream(device));
    runtime.run_until_idle();
    EXPECT_EQ(device->subscriptions(), std::vector<ble::Characteristic>{kMeasurement});
    EXPECT_EQ(test_status(), std::make_pair(DeviceState::Waiting, Detail::None));

    device->notify({strap_ble::kHeartRateMeasurement, strap_ble::kHeartRateService, {0x06, 72}});
    runtime.run_until_idle();
    EXPECT_EQ(strap->record.lock()->bpm, 72);
    // Neither value may reach the record: the first has the right id under the wrong service and
    // would show 90, the second has the right service but another id.
    device->notify({strap_ble::kHeartRateMeasurement, ble::Uuid::from_short(0x1234), {0x06, 90}});
    device->notify({ble::Uuid::from_short(0x2A38), strap_ble::kHeartRateService, {0x01}});
    runtime.advance(2s);
    EXPECT_EQ(strap->record.lock()->bpm, 72);
    EXPECT_EQ(strap->record.lock()->state, DeviceState::Live);
    EXPECT_EQ(device->calls(Op::LinkCheck), 3u);

    // The check would succeed, but its answer comes after 2.1 s. That is too late, and the attempt
    // ends as Disconnected within the three seconds advanced here.
    device->set(Op::LinkCheck, ble::Behaviour::succeeds(2100ms));
    runtime.advance(3s);
    ASSERT_TRUE(attempt.is_finished());
    EXPECT_EQ(runtime.block_on(attempt.join()), Detail::Disconnected);
    EXPECT_TRUE(device->connected());  // slow, not gone; the session disconnects
}

TEST_F(StrapBluetooth, StrapWithoutANotifiableMeasurementIsNotStandard) {
    // In order: nothing at all, the measurement with a property other than notify, the measurement
    // under another service, and another characteristic under the right service.
    const std::vector<ble::Characteristic> cases[] = {
        {},
        {{strap_ble::kHeartRateMeasurement, strap_ble::kHeartRateService, 0x02}},
        {{strap_ble::kHeartRateMeasurement, ble::Uuid::from_short(0x1826), ble::kNotify}},
        {{ble::Uuid::from_short(0x2A38), strap_ble::kHeartRateService, ble::kNotify}},
    };
    std::uint64_t address = 0xF0;
    for (const auto& found : cases) {
        // The address is raised before use, so each case gets a device of its own and no call
        // counts or behaviours carry over.
        auto device = add_strap(++address, found);
        EXPECT_EQ(runtime.block_on(stream(device)), Detail::NotStandard);
        EXPECT_EQ(device->calls(Op::Subscribe), 0u);
    }

    // Fails one step at a time. A failed discovery gives the same code as a missing measurement,
    // and both notification steps share one code.
    const std::pair<Op, Detail> failures[] = {{Op::Connect, Detail::ConnectFailed},
                                              {Op::Discover, Detail::NotStandard},
                                              {Op::OpenNotifications, Detail::SubscribeFailed},
                                              {Op::Subscribe, Detail::SubscribeFailed}};
    for (const auto& [op, code] : failures) {
        auto device = add_strap(++address);
        device->set(op, ble::Behaviour::fails());
        EXPECT_EQ(runtime.block_on(stream(device)), code);
    }
}

}  // namespace bluetooth_test
}  // namespace
