/*
 * Runs the walking pad's Bluetooth code against a simulated radio, on a runtime whose clock moves
 * under the test's control, so durations can be compared exactly. Two table tests check the
 * protocol choice and the name filter without a radio. The PadBluetooth tests then let a
 * connection attempt or a scan run, feed it notifications, events or failures, and read the
 * outcome from the shared pad record, the peripheral map and the calls the simulation counted.
 * Spawned work proceeds when the test drives the runtime, so expectations follow a run_until_idle,
 * advance or block_on.
 */
#include "native-core/walking_pad/bluetooth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native-core/ble/simulation.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/frames.hpp"
#include "native-core/walking_pad/simulation.hpp"
#include "support/device_steps.hpp"

namespace {
namespace bluetooth_test {

using namespace std::chrono_literals;
using ble::Op;
using walking_pad::Detail;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;
namespace pad_ble = walking_pad;

// The standard protocol's characteristic, complete with service and notify bit: the cases below
// show that changing either one disqualifies it.
const ble::Characteristic kTreadmill{pad_ble::kTreadmillData, pad_ble::kFitnessMachineService,
                                     ble::kNotify};
const ble::Characteristic kVendorNotify{pad_ble::kVendorNotify, pad_ble::kVendorService,
                                        ble::kNotify};

// The service can be replaced because the vendor pair is accepted outside its usual service as
// well.
ble::Characteristic vendor_write(std::uint8_t properties,
                                 ble::Uuid service = pad_ble::kVendorService) {
    return {pad_ble::kVendorWrite, service, properties};
}

// Describes a peripheral that is heard once, at the given time. The name goes into both the setup
// and the sighting, so it is copied first and moved second.
ble::PeripheralSetup advertiser(std::uint64_t address, std::string name,
                                std::vector<ble::Uuid> services = {}, rt::Duration at = 0s) {
    ble::PeripheralSetup setup;
    setup.address = address;
    setup.name = name;
    setup.services = std::move(services);
    ble::Sighting seen;
    seen.at = at;
    seen.name = std::move(name);
    setup.sightings = {seen};
    return setup;
}

// A Treadmill Data value that carries only the step counter.
base::Bytes treadmill_steps(std::uint16_t steps) {
    // The count goes low byte first: 500 is 0x01F4 and becomes F4 01, followed by the zero byte.
    return {0x01, 0x20, static_cast<std::uint8_t>(steps), static_cast<std::uint8_t>(steps >> 8),
            0x00};
}

TEST(PadProtocol, ChoiceFollowsTheDiscoveredCharacteristics) {
    const ble::Uuid other_service = ble::Uuid::from_short(0x1234);
    struct Case {
        const char* what;
        std::vector<ble::Characteristic> found;
        bool usable;
        // Empty in a usable case means the standard protocol, which is read without requests. The
        // write type below is compared only when a request is expected.
        std::optional<ble::Characteristic> request;
        ble::WriteType type = ble::WriteType::WithResponse;
    };
    // The 0x02 in some rows is a property value that grants neither notifying nor writing, so
    // those characteristics are present but unfit. In the last row the first request
    // characteristic is passed over for that reason, and the second wins over a later one in the
    // vendor service, which makes the type WithResponse.
    const Case cases[] = {
        {"the standard protocol wins even when listed last",
         {kVendorNotify, vendor_write(ble::kWriteWithoutResponse), kTreadmill},
         true,
         std::nullopt},
        {"treadmill data outside its service is not standard",
         {{pad_ble::kTreadmillData, pad_ble::kVendorService, ble::kNotify}},
         false,
         std::nullopt},
        {"treadmill data that cannot notify falls back to the vendor pair",
         {{pad_ble::kTreadmillData, pad_ble::kFitnessMachineService, 0x02},
          kVendorNotify,
          vendor_write(ble::kWrite)},
         true,
         vendor_write(ble::kWrite)},
        {"write only: with response",
         {kVendorNotify, vendor_write(ble::kWrite)},
         true,
         vendor_write(ble::kWrite)},
        {"write without response only",
         {kVendorNotify, vendor_write(ble::kWriteWithoutResponse)},
         true,
         vendor_write(ble::kWriteWithoutResponse),
         ble::WriteType::WithoutResponse},
        {"both write kinds: without response",
         {kVendorNotify, vendor_write(ble::kWrite | ble::kWriteWithoutResponse)},
         true,
         vendor_write(ble::kWrite | ble::kWriteWithoutResponse),
         ble::WriteType::WithoutResponse},
        {"a request characteristic that cannot be written",
         {kVendorNotify, vendor_write(ble::kNotify | 0x02)},
         false,
         std::nullopt},
        {"no request characteristic", {kVendorNotify}, false, std::nullopt},
        {"a vendor notify characteristic that cannot notify",
         {{pad_ble::kVendorNotify, pad_ble::kVendorService, 0x02}, vendor_write(ble::kWrite)},
         false,
         std::nullopt},
        {"the vendor pair in any service, the first writable one taken",
         {vendor_write(0x02, other_service),
          vendor_write(ble::kWrite, other_service),
          vendor_write(ble::kWriteWithoutResponse),
          {pad_ble::kVendorNotify, other_service, ble::kNotify}},
         true,
         vendor_write(ble::kWrite, other_service)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = pad_ble::choose_protocol(c.found);
        ASSERT_EQ(chosen.has_value(), c.usable);
        if (!chosen)
            continue;
        EXPECT_EQ(chosen->request, c.request);
        // An expected request marks a vendor case. The notify characteristic is compared by UUID
        // alone there, since the last row finds it in another service.
        if (c.request) {
            EXPECT_EQ(chosen->notify.uuid, pad_ble::kVendorNotify);
            EXPECT_EQ(chosen->request_type, c.type);
        } else {
            EXPECT_EQ(chosen->notify, kTreadmill);
        }
    }
}

// Fixes the error mapping to detail_of, so that failures to open an adapter come back as the pad's
// own Detail codes.
rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_pad_adapter(
    std::shared_ptr<ble::Central> central) {
    return test_support::open_adapter_as(&walking_pad::detail_of, std::move(central));
}

TEST(WalkingPadNames, Filter) {
    struct Case {
        // No name and an empty name are separate inputs; neither passes without the vendor
        // service.
        std::optional<std::string> name;
        bool vendor_service;
        bool passes;
    };
    // "ks-" counts only at the start, in either case and with its hyphen, so "ks" and "xks-1"
    // fail. "walkingpad" and "kingsmith" count anywhere in the name, but not with a space inside.
    // With the vendor service the name does not matter.
    const Case cases[] = {
        {"KS-ST-A1P", false, true},     {"ks-", false, true},
        {"ks", false, false},           {"KS", false, false},
        {"My WalkingPad", false, true}, {"WALKINGPAD", false, true},
        {"KingSmith R1", false, true},  {"xKINGSMITHx", false, true},
        {"Walking Pad", false, false},  {"xks-1", false, false},
        {std::nullopt, false, false},   {std::nullopt, true, true},
        {"Strap", true, true},          {"", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walking_pad::is_walking_pad_name(c.name, c.vendor_service), c.passes)
            << c.name.value_or("(none)");
}

class PadBluetooth : public ::testing::Test {
  protected:
    // Has to be declared before pad, whose initialiser takes this runtime's clock.
    rt::TestRuntime runtime;
    std::shared_ptr<walking_pad::WalkingPadState> pad =
        walking_pad::WalkingPadState::create(runtime.clock());
    std::shared_ptr<ble::Simulation> world = std::make_shared<ble::Simulation>();
    std::shared_ptr<ble::SimulatedAdapter> radio = world->add_adapter();
    // Filled by a scan with the peripherals it lists, under the same ids as the record's devices.
    std::shared_ptr<ble::PeripheralMap> peripherals = std::make_shared<ble::PeripheralMap>();

    std::shared_ptr<ble::SimulatedPeripheral> add_pad(std::vector<ble::Characteristic> found) {
        auto setup = advertiser(0xA1, "KS-Pad");
        setup.characteristics = std::move(found);
        return radio->add_peripheral(setup);
    }
    // Starts one connection attempt and returns at once. Nothing happens until the runtime is
    // driven, and joining the handle yields the code that ended the attempt.
    rt::JoinHandle<Detail> stream(const std::shared_ptr<ble::SimulatedPeripheral>& peripheral) {
        return runtime.spawn(test_support::connect_and_stream_as(
            &walking_pad::detail_of, peripheral, walking_pad::pad_device(pad), 0));
    }
    // Drives the runtime until the scan is over, so simulated time passes inside the call. The
    // value is the number of devices listed.
    tl::expected<std::size_t, Detail> scan() {
        return runtime.block_on(test_support::scan_as(&walking_pad::detail_of, radio, peripherals,
                                                      walking_pad::pad_device(pad), 0));
    }
    // Returns a copy made under the lock, so later changes to the record do not reach it.
    std::vector<FoundDevice> listed() { return pad->record.lock()->devices; }
    // Reads both fields under one lock, so that they belong to the same moment.
    std::pair<DeviceState, Detail> status() {
        auto fields = pad->record.lock();
        return {fields->state, fields->detail};
    }
};

TEST_F(PadBluetooth, VendorPadIsAskedEverySecondAndItsAnswersCountSteps) {
    auto device = add_pad({kVendorNotify, vendor_write(ble::kWriteWithoutResponse)});
    auto attempt = stream(device);
    runtime.run_until_idle();
    // The first tick is due at once: the first request follows the
    // subscription without waiting.
    ASSERT_EQ(device->writes().size(), 1u);
    EXPECT_EQ(device->writes()[0].type, ble::WriteType::WithoutResponse);
    EXPECT_EQ(device->writes()[0].value,
              base::Bytes(walking_pad::kWilinkRequest.begin(), walking_pad::kWilinkRequest.end()));
    EXPECT_EQ(device->subscriptions(), std::vector<ble::Characteristic>{kVendorNotify});
    // Being subscribed is not enough for Live; that takes a reading.
    EXPECT_EQ(status(), std::make_pair(DeviceState::Waiting, Detail::None));

    // The pad's first count serves as the baseline: 1000 and then 1003 give 3 steps, not 1003.
    device->notify(
        {pad_ble::kVendorNotify, pad_ble::kVendorService, walking_pad::vendor_reading_frame(1000)});
    runtime.advance(1s);
    device->notify(
        {pad_ble::kVendorNotify, pad_ble::kVendorService, walking_pad::vendor_reading_frame(1003)});
    runtime.run_until_idle();
    // One request at the start and one after the second that passed. The answers themselves
    // trigger none.
    EXPECT_EQ(device->write_count(), 2u);
    EXPECT_EQ(pad->record.lock()->steps, 3u);
    EXPECT_EQ(status(), std::make_pair(DeviceState::Live, Detail::None));

    // Values of another characteristic, or of the right one in another
    // service, are not readings.
    device->notify({pad_ble::kVendorWrite, pad_ble::kVendorService, {0x01}});
    device->notify({pad_ble::kVendorNotify, pad_ble::kFitnessMachineService, {0x01}});
    runtime.run_until_idle();
    EXPECT_EQ(status(), std::make_pair(DeviceState::Live, Detail::None));

    // Right characteristic and service, but no valid reading. The state drops back from Live to
    // Waiting with the code Invalid, while the attempt goes on.
    device->notify({pad_ble::kVendorNotify, pad_ble::kVendorService, {0xF8, 0xA2}});
    runtime.run_until_idle();
    EXPECT_EQ(status(), std::make_pair(DeviceState::Waiting, Detail::Invalid));
    EXPECT_FALSE(attempt.is_finished());

    // A link the library reports gone ends the attempt at once.
    device->drop_link();
    EXPECT_EQ(runtime.block_on(attempt.join()), Detail::Disconnected);
    EXPECT_EQ(device->calls(Op::Disconnect), 0u);  // the session disconnects, not the attempt
}

TEST_F(PadBluetooth, WriteTypeFollowsThePropertyBits) {
    const std::pair<std::uint8_t, ble::WriteType> cases[] = {
        {ble::kWrite, ble::WriteType::WithResponse},
        {ble::kWriteWithoutResponse, ble::WriteType::WithoutResponse},
        {ble::kWrite | ble::kWriteWithoutResponse, ble::WriteType::WithoutResponse},
    };
    std::uint64_t address = 0xB0;
    for (const auto& [properties, type] : cases) {
        SCOPED_TRACE(properties);
        // A new address for each case, so that every peripheral has its own list of writes.
        auto setup = advertiser(++address, "KS-Pad");
        setup.characteristics = {kVendorNotify, vendor_write(properties)};
        auto device = radio->add_peripheral(setup);
        auto attempt = stream(device);
        runtime.advance(2s);
        const auto writes = device->writes();
        // Requests fall at 0, 1 and 2 seconds, which makes three.
        ASSERT_EQ(writes.size(), 3u);
        for (const auto& write : writes) EXPECT_EQ(write.type, type);
        // Every case streams into the same pad record, so the attempt is ended, and the runtime
        // run to let it finish, before the next begins.
        attempt.abort();
        runtime.run_until_idle();
    }
}

TEST_F(PadBluetooth, FitnessMachinePadIsReadWithoutRequests) {
    // The vendor pair is offered as well, so the absence of writes below shows that the standard
    // protocol was preferred.
    auto device = add_pad({kVendorNotify, vendor_write(ble::kWrite), kTreadmill});
    auto attempt = stream(device);
    runtime.run_until_idle();
    device->notify(
        {pad_ble::kTreadmillData, pad_ble::kFitnessMachineService, treadmill_steps(500)});
    runtime.advance(1s);
    device->notify(
        {pad_ble::kTreadmillData, pad_ble::kFitnessMachineService, treadmill_steps(502)});
    runtime.advance(5s);
    EXPECT_TRUE(device->writes().empty());
    EXPECT_EQ(device->subscriptions(), std::vector<ble::Characteristic>{kTreadmill});
    EXPECT_EQ(pad->record.lock()->steps, 2u);
    // The clock moved 1 s and then 5 s, so the checks fall at seconds 0 to 6.
    EXPECT_EQ(device->calls(Op::LinkCheck), 7u);  // at once, then once a second
    attempt.abort();
}

TEST_F(PadBluetooth, EachStepEndsTheAttemptWithItsCode) {
    const ble::Behaviour fails = ble::Behaviour::fails();
    // Succeeds, but after 13 s, which is beyond both the 12 s bound on connecting and subscribing
    // and the 2 s bound on a request. Only the bound can make such a step fail.
    const ble::Behaviour slow = ble::Behaviour::succeeds(13s);
    struct Case {
        const char* what;
        Op op;
        ble::Behaviour behaviour;
        Detail code;
        // Simulated time from the start to the end of the attempt: zero where a step fails
        // outright, the step's bound where it is too slow.
        rt::Duration took;
    };
    const Case cases[] = {
        {"connect fails", Op::Connect, fails, Detail::ConnectFailed, 0s},
        {"connect passes its bound", Op::Connect, slow, Detail::ConnectFailed, 12s},
        {"discovery fails", Op::Discover, fails, Detail::Incompatible, 0s},
        {"discovery passes its bound", Op::Discover, ble::Behaviour::hang(), Detail::Incompatible,
         12s},
        {"the stream cannot be opened", Op::OpenNotifications, fails, Detail::SubscribeFailed, 0s},
        {"subscribing fails", Op::Subscribe, fails, Detail::SubscribeFailed, 0s},
        {"subscribing passes its bound", Op::Subscribe, slow, Detail::SubscribeFailed, 12s},
        {"the first request fails", Op::Write, fails, Detail::RequestFailed, 0s},
        {"the first request passes its bound", Op::Write, slow, Detail::RequestFailed, 2s},
        {"the link check fails", Op::LinkCheck, fails, Detail::Disconnected, 0s},
        // Still connected, but a pad that takes this long is as good as gone.
        {"the link check takes more than 2 s", Op::LinkCheck, ble::Behaviour::succeeds(2500ms),
         Detail::Disconnected, 2s},
    };
    std::uint64_t address = 0xC0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto setup = advertiser(++address, "KS-Pad");
        setup.characteristics = {kVendorNotify, vendor_write(ble::kWrite)};
        auto device = radio->add_peripheral(setup);
        // Changes one operation; the others keep their defaults, which succeed without taking
        // simulated time. That is why the whole duration can be put down to the step under test.
        device->set(c.op, c.behaviour);
        const auto started = runtime.now();
        auto attempt = stream(device);
        EXPECT_EQ(runtime.block_on(attempt.join()), c.code);
        EXPECT_EQ(runtime.now() - started, c.took);
        // Relies on the order of the Op enumerators: an operation placed before OpenNotifications
        // is a step that must fail before anything is subscribed. Reordering the enum changes
        // which cases are checked here.
        if (c.op < Op::OpenNotifications) {
            EXPECT_EQ(device->calls(Op::Subscribe), 0u);
        }
    }
}

TEST_F(PadBluetooth, PadWithoutUsableCharacteristicsIsIncompatible) {
    // The request characteristic exists but cannot be written, so the attempt has to end after
    // discovery, before notifications are opened.
    auto device = add_pad({kVendorNotify, vendor_write(0x02)});
    EXPECT_EQ(runtime.block_on(stream(device).join()), Detail::Incompatible);
    EXPECT_EQ(device->calls(Op::OpenNotifications), 0u);
    EXPECT_EQ(device->calls(Op::Subscribe), 0u);
}

TEST_F(PadBluetooth, ScanListsPadsByNameOrVendorService) {
    struct Case {
        std::string name;  // empty: none advertised
        std::vector<ble::Uuid> services;
        bool listed;
    };
    const Case cases[] = {
        {"KS-A1", {}, true},
        {"My WalkingPad C2", {}, true},
        {"KINGSMITH R1", {}, true},
        {"ks", {}, false},
        {"KS", {}, false},
        {"", {pad_ble::kVendorService}, true},
        {"Treadmill", {pad_ble::kVendorService}, true},
        {"Treadmill", {pad_ble::kFitnessMachineService}, false},
        {"", {}, false},
    };
    std::vector<FoundDevice> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Sightings come half a second apart, from 0.5 s to 4.5 s, so the pads are heard in table
        // order and the expected list can be built in the same loop.
        radio->add_peripheral(advertiser(0x100 + i, c.name, c.services, (i + 1) * 500ms));
        // Ids count listed pads, not advertisers heard. The nameless pad in the sixth row follows
        // two rejected rows and so becomes walking-pad-0-3; it is listed without a name.
        if (c.listed)
            expected.push_back({"walking-pad-0-" + std::to_string(expected.size()),
                                c.name.empty() ? std::nullopt : std::optional(c.name)});
    }
    const auto started = runtime.now();
    EXPECT_EQ(scan(), expected.size());
    // A scan that finds pads still listens for the whole window.
    EXPECT_EQ(runtime.now() - started, ble::kScanWindow);
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(peripherals->size(), expected.size());
    // Pads rarely advertise a service, so the library hears every advertiser.
    EXPECT_TRUE(radio->scan_services().empty());
    // The scan leaves the library's scan to the session to stop.
    EXPECT_TRUE(radio->scanning());
}

TEST_F(PadBluetooth, ScanFailuresAndSkippedAdvertisers) {
    radio->add_peripheral(advertiser(0xD1, "KS-1"));
    (*peripherals)["walking-pad-0-7"] = nullptr;  // from an earlier scan

    // With the radio off the scan gives up before opening the event stream, yet it has already
    // dropped the entry left in the map.
    radio->set_power(ble::AdapterState::PoweredOff);
    EXPECT_EQ(scan(), tl::unexpected(Detail::BluetoothOff));
    EXPECT_TRUE(peripherals->empty());
    EXPECT_EQ(radio->calls(Op::OpenEvents), 0u);
    // An unknown power state does not stop a scan: the next one gets as far as opening events.
    radio->set_power(ble::AdapterState::Unknown);

    // A queued behaviour is used up by one call, so the following scan passes this step and fails
    // at StartScan instead. Both failures give the same code.
    radio->queue(Op::OpenEvents, {ble::Behaviour::fails()});
    EXPECT_EQ(scan(), tl::unexpected(Detail::ScanFailed));
    radio->queue(Op::StartScan, {ble::Behaviour::fails()});
    EXPECT_EQ(scan(), tl::unexpected(Detail::ScanFailed));
    EXPECT_TRUE(listed().empty());

    // An advertiser that cannot be looked up, or shows nothing, is skipped
    // until an event shows it properly.
    auto quiet = radio->add_peripheral(advertiser(0xD2, "KS-2"));
    quiet->queue(Op::Advertisement, {ble::Behaviour::fails()});
    radio->queue(Op::LookUp, {ble::Behaviour::fails()});
    auto started = runtime.now();
    // Spawned directly, because the scan helper would block until the end and leave no chance to
    // send events in between.
    auto scanning = runtime.spawn(ble::scan(radio, peripherals, walking_pad::pad_device(pad), 0));
    runtime.advance(1s);
    EXPECT_TRUE(listed().empty());
    // These two kinds of event do not make the scan look at an advertiser again, although by now
    // both lookups would succeed.
    radio->emit({ble::CentralEvent::Kind::ManufacturerData, 0xD1});
    radio->emit({ble::CentralEvent::Kind::DeviceConnected, 0xD2});
    runtime.advance(1s);
    EXPECT_TRUE(listed().empty());
    // These two kinds do, and the pads get their ids in the order in which they are finally
    // listed.
    radio->emit({ble::CentralEvent::Kind::ServicesAdvertised, 0xD1});
    radio->emit({ble::CentralEvent::Kind::DeviceUpdated, 0xD2});
    runtime.advance(1s);
    EXPECT_EQ(listed(),
              (std::vector<FoundDevice>{{"walking-pad-0-0", "KS-1"}, {"walking-pad-0-1", "KS-2"}}));

    // A stream that ends before the window ends the scan at once.
    radio->end_event_streams();
    EXPECT_EQ(runtime.block_on(scanning.join()), 2u);
    // The three one-second advances above; ending the stream adds no time.
    EXPECT_EQ(runtime.now() - started, 3s);
}

TEST_F(PadBluetooth, ScanKeepsAtMostThirtyTwoDevices) {
    for (std::uint64_t i = 0; i < 40; ++i)
        radio->add_peripheral(advertiser(0x200 + i, "KS-" + std::to_string(i), {}, i * 100ms));
    // Forty pads are heard 100 ms apart. The first 32 stay and the later ones are ignored, so the
    // last entry is KS-31 and not KS-39.
    EXPECT_EQ(scan(), 32u);
    const auto devices = listed();
    ASSERT_EQ(devices.size(), 32u);
    EXPECT_EQ(devices.back(), (FoundDevice{"walking-pad-0-31", "KS-31"}));
}

TEST_F(PadBluetooth, AdapterOpening) {
    EXPECT_EQ(runtime.block_on(open_pad_adapter(world)).value(), radio);

    auto second = world->add_adapter();
    // With two adapters present the first one is still chosen.
    EXPECT_EQ(runtime.block_on(open_pad_adapter(world)).value(), radio);

    // Failing to list adapters and listing none are told apart: the first gives Unavailable, the
    // second NoAdapter.
    world->queue(Op::ListAdapters, {ble::Behaviour::fails()});
    EXPECT_EQ(runtime.block_on(open_pad_adapter(world)), tl::unexpected(Detail::Unavailable));
    EXPECT_EQ(runtime.block_on(open_pad_adapter(ble::no_adapter_central())),
              tl::unexpected(Detail::NoAdapter));
}

}  // namespace bluetooth_test
}  // namespace
