// The BlueZ central against a BlueZ stand-in on a private bus, driven by
// the devices' own routines and sessions. Everything runs on real time: the
// stand-in is another process, so a virtual clock would jump past its
// answers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native-core/ble/platform/bluez.hpp"
#include "native-core/heart_rate/bluetooth.hpp"
#include "native-core/heart_rate/session.hpp"
#include "native-core/platform/shared_library.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/bluetooth.hpp"
#include "native-core/walking_pad/frames.hpp"
#include "native-core/walking_pad/session.hpp"
#include "support/bluez_stand_in.hpp"
#include "support/device_requests.hpp"
#include "support/device_steps.hpp"

namespace {
namespace bluez_process_test {

using namespace std::chrono_literals;
using test_support::BluezStandIn;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;
using Clock = std::chrono::steady_clock;

const std::string kFitnessMachine = "00001826-0000-1000-8000-00805f9b34fb";
const std::string kTreadmillData = "00002acd-0000-1000-8000-00805f9b34fb";
const std::string kVendorService = "0000fe00-0000-1000-8000-00805f9b34fb";
const std::string kVendorNotify = "0000fe01-0000-1000-8000-00805f9b34fb";
const std::string kVendorWrite = "0000fe02-0000-1000-8000-00805f9b34fb";
const std::string kHeartRate = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string kMeasurement = "00002a37-0000-1000-8000-00805f9b34fb";

// How long a test waits for what the stand-in or the central is to do. The
// waits end with the event, so only a failure waits this long; a loaded
// machine may take many seconds for a step the program's own bounds do not
// cover (the stand-in's replies, the test's view of the states).
constexpr auto kEventBound = 60s;

// Polls `condition` on the test's thread until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class BluezCentral : public ::testing::Test {
  protected:
    BluezStandIn bluez;
    std::string hci0 = bluez.add_adapter("hci0");
    rt::Runtime runtime;
    std::shared_ptr<ble::Central> central = ble::bluez_central(bluez.bus_address());

    ble::AdapterHandle first_adapter() {
        auto listed = runtime.block_on(central->adapters());
        EXPECT_TRUE(listed && !listed->empty());
        return listed && !listed->empty() ? listed->front() : nullptr;
    }

    // Discovers until the device at `address` has been heard, then stops.
    ble::PeripheralHandle heard(const ble::AdapterHandle& adapter, std::uint64_t address) {
        auto find = [](ble::AdapterHandle radio,
                       std::uint64_t wanted) -> rt::Task<ble::PeripheralHandle> {
            auto events = co_await radio->events();
            auto started = co_await radio->start_scan({});
            EXPECT_TRUE(started) << started.error();
            for (;;) {
                auto next = co_await rt::timeout(kEventBound, events->recv());
                if (!next || !*next)
                    break;
                if ((*next)->peripheral == wanted)
                    break;
            }
            auto stopped = co_await radio->stop_scan();
            EXPECT_TRUE(stopped) << stopped.error();
            auto found = co_await radio->peripheral(wanted);
            co_return found ? *found : nullptr;
        };
        auto peripheral = runtime.block_on(find(adapter, address));
        EXPECT_NE(peripheral, nullptr);
        return peripheral;
    }
};

TEST_F(BluezCentral, AdaptersInSystemOrderWithTheirPower) {
    const std::string hci1 = bluez.add_adapter("hci1");
    bluez.set_powered(hci1, false);
    auto listed = runtime.block_on(central->adapters());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(runtime.block_on((*listed)[0]->state()), ble::AdapterState::PoweredOn);
    EXPECT_EQ(runtime.block_on((*listed)[1]->state()), ble::AdapterState::PoweredOff);

    // Switching the radio off is an event of the adapter, and a scan on it
    // ends at once with the pad's BluetoothOff.
    ble::AdapterHandle adapter = (*listed)[0];
    auto events = runtime.block_on(adapter->events());
    ASSERT_TRUE(events);
    bluez.set_powered(hci0, false);
    auto changed = runtime.block_on(rt::timeout(kEventBound, events->recv()));
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->kind, ble::CentralEvent::Kind::StateChanged);
    EXPECT_EQ(runtime.block_on(adapter->state()), ble::AdapterState::PoweredOff);

    auto pad = walking_pad::WalkingPadState::create(runtime.clock());
    auto scanned = runtime.block_on(test_support::scan_as(&walking_pad::detail_of, adapter,
                                                          std::make_shared<ble::PeripheralMap>(),
                                                          walking_pad::pad_device(pad), 0));
    EXPECT_EQ(scanned, tl::unexpected(walking_pad::Detail::BluetoothOff));
}

TEST_F(BluezCentral, ScansOfBothDevicesShareOneDiscovery) {
    auto for_strap = first_adapter();
    auto for_pad = first_adapter();
    const std::vector<ble::Uuid> heart_rate = {heart_rate::kHeartRateService};
    ASSERT_TRUE(runtime.block_on(for_strap->start_scan(heart_rate)));
    ASSERT_TRUE(runtime.block_on(for_pad->start_scan({})));
    // The strap's scan ends first: the pad's goes on hearing everyone.
    ASSERT_TRUE(runtime.block_on(for_strap->stop_scan()));
    ASSERT_TRUE(runtime.block_on(for_pad->stop_scan()));
    // A scan that is not running has nothing to stop.
    EXPECT_TRUE(runtime.block_on(for_pad->stop_scan()));

    using Filter = BluezStandIn::Filter;
    EXPECT_EQ(bluez.discovery_filters(hci0),
              (std::vector<Filter>{{"le", {kHeartRate}}, {"le", {}}, {"le", {}}}));
    // The discovery was stopped once, by the last scan: starting it again
    // works.
    ASSERT_TRUE(runtime.block_on(for_strap->start_scan(heart_rate)));
    EXPECT_TRUE(runtime.block_on(for_strap->stop_scan()));
}

TEST(BluezCentralWithoutBluez, ListsNoAdapter) {
    BluezStandIn empty_bus(BluezStandIn::Service::Absent);
    test_support::TempDir nowhere;
    struct Case {
        const char* what;
        std::string address;
    };
    const Case cases[] = {
        {"nothing owns org.bluez", empty_bus.bus_address()},
        {"no bus answers", "unix:path=" + (nowhere / "no-bus").string()},
    };
    rt::Runtime runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto central = ble::bluez_central(c.address);
        auto listed = runtime.block_on(central->adapters());
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_TRUE(listed->empty());
        EXPECT_EQ(runtime.block_on(test_support::open_adapter_as(&walking_pad::detail_of, central)),
                  tl::unexpected(walking_pad::Detail::NoAdapter));
        EXPECT_EQ(runtime.block_on(test_support::open_adapter_as(&heart_rate::detail_of, central)),
                  tl::unexpected(heart_rate::Detail::NoAdapter));
    }
}

// Where the bus could start a program for org.bluez (BlueZ installed, no
// controller, so it never takes the name), the central does not ask it to:
// no adapter at once, and nothing started.
TEST(BluezCentralWithoutBluez, NeverStartsIt) {
    BluezStandIn activatable(BluezStandIn::Service::Activatable);
    rt::Runtime runtime;
    auto central = ble::bluez_central(activatable.bus_address());
    EXPECT_EQ(runtime.block_on(test_support::open_adapter_as(&heart_rate::detail_of, central)),
              tl::unexpected(heart_rate::Detail::NoAdapter));
    EXPECT_FALSE(activatable.activated());
}

// GIO is opened by the first use of a device: where it cannot be, there is
// no way to BlueZ and so no adapter, even with BlueZ on the bus.
TEST(BluezCentralWithoutGio, ListsNoAdapter) {
    BluezStandIn bus(BluezStandIn::Service::Present);
    platform::refuse_shared_library_for_tests("libgio-2.0.so.0", true);
    rt::Runtime runtime;
    auto central = ble::bluez_central(bus.bus_address());
    auto listed = runtime.block_on(central->adapters());
    platform::refuse_shared_library_for_tests("libgio-2.0.so.0", false);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
}

TEST_F(BluezCentral, SessionsScanPadsByNameOrServiceAndTheStrapOnce) {
    bluez.add_device(hci0, "C0:00:00:00:00:01", "KS-ST-A1C", {});
    bluez.add_device(hci0, "C0:00:00:00:00:02", "Treadmill 2", {kVendorService});
    bluez.add_device(hci0, "C0:00:00:00:00:03", "Headphones", {});
    // The strap's first advertisements carry no name; it is heard again
    // and again during the scan.
    bluez.add_device(hci0, "C0:00:00:00:00:04", "HRM 1234", {kHeartRate}, true);

    auto pad = walking_pad::WalkingPadState::create(runtime.clock());
    auto strap = heart_rate::HeartRateState::create(runtime.clock());
    auto [pad_control, pad_receiver] = rt::watch<ble::DeviceControl>({});
    auto [strap_control, strap_receiver] = rt::watch<ble::DeviceControl>({});
    auto pad_session =
        runtime.spawn(walking_pad::run_session(pad, std::move(pad_receiver), central));
    auto strap_session =
        runtime.spawn(heart_rate::run_session(strap, std::move(strap_receiver), central));

    test_support::post_request(*pad, pad_control, ble::ScanRequest{});
    test_support::post_request(*strap, strap_control, ble::ScanRequest{});
    ASSERT_TRUE(eventually(
        [&] {
            return test_support::device_status(*pad).first != DeviceState::Scanning &&
                   test_support::device_status(*strap).first != DeviceState::Scanning;
        },
        kEventBound));
    EXPECT_EQ(test_support::device_status(*pad),
              std::make_pair(DeviceState::Idle, walking_pad::Detail::None));
    EXPECT_EQ(test_support::device_status(*strap),
              std::make_pair(DeviceState::Idle, heart_rate::Detail::None));
    EXPECT_THAT(pad->record.lock()->devices,
                ::testing::UnorderedElementsAre(FoundDevice{"walking-pad-1-0", "KS-ST-A1C"},
                                                FoundDevice{"walking-pad-1-1", "Treadmill 2"}));
    EXPECT_EQ(strap->record.lock()->devices, (std::vector<FoundDevice>{{"hr-1-0", "HRM 1234"}}));

    test_support::post_request(*pad, pad_control, ble::ShutdownRequest{});
    test_support::post_request(*strap, strap_control, ble::ShutdownRequest{});
    EXPECT_TRUE(eventually([&] { return pad_session.is_finished(); }, kEventBound));
    EXPECT_TRUE(eventually([&] { return strap_session.is_finished(); }, kEventBound));
}

TEST_F(BluezCentral, ConnectedDevicesStreamTheirFramesIntoTheirStates) {
    const auto vendor_frames = test_support::read_frames("vendor_reading_frames.hex");
    const auto treadmill_frames = test_support::read_frames("treadmill_data.hex");
    struct PadCase {
        const char* what;
        std::uint64_t address;
        bool fitness_machine;
        std::vector<std::string> write_flags;
        std::uint64_t steps;
        std::string write_type;  // empty: nothing written
    };
    const PadCase pads[] = {
        {"both protocols: fitness machine",
         0xC00000000011,
         true,
         {"write-without-response", "write"},
         12,
         ""},
        {"vendor, write without response",
         0xC00000000012,
         false,
         {"write", "write-without-response"},
         9,
         "command"},
        {"vendor, write with response", 0xC00000000013, false, {"write"}, 9, "request"},
    };
    std::vector<std::string> request_characteristics;
    for (const PadCase& c : pads) {
        const std::string device = bluez.add_device(
            hci0, fmt::format("C0:00:00:00:00:{:02X}", c.address & 0xFF), c.what, {kVendorService});
        // The vendor pair comes first: the choice is by protocol, not order.
        bluez.add_characteristic(device, kVendorService, kVendorNotify, {"notify"}, vendor_frames,
                                 "answer");
        request_characteristics.push_back(
            bluez.add_characteristic(device, kVendorService, kVendorWrite, c.write_flags));
        if (c.fitness_machine)
            bluez.add_characteristic(device, kFitnessMachine, kTreadmillData, {"notify"},
                                     treadmill_frames, "stream");
    }
    bluez.add_characteristic(bluez.add_device(hci0, "C0:00:00:00:00:21", "HRM 21", {kHeartRate}),
                             kHeartRate, kMeasurement, {"notify"},
                             test_support::read_frames("heart_rate_measurements.hex"), "stream");

    auto adapter = first_adapter();
    rt::TaskSet<> attempts(runtime);
    std::vector<std::shared_ptr<walking_pad::WalkingPadState>> pad_states;
    for (const PadCase& c : pads) {
        auto state = walking_pad::WalkingPadState::create(runtime.clock());
        pad_states.push_back(state);
        attempts.spawn([](ble::PeripheralHandle peripheral,
                          std::shared_ptr<walking_pad::WalkingPadState> pad) -> rt::Task<> {
            co_await ble::connect_and_stream(std::move(peripheral),
                                             walking_pad::pad_device(std::move(pad)), 0);
        }(heard(adapter, c.address), state));
    }
    auto strap = heart_rate::HeartRateState::create(runtime.clock());
    attempts.spawn([](ble::PeripheralHandle peripheral,
                      std::shared_ptr<heart_rate::HeartRateState> state) -> rt::Task<> {
        co_await ble::connect_and_stream(std::move(peripheral),
                                         heart_rate::strap_device(std::move(state)), 0);
    }(heard(adapter, 0xC00000000021), strap));

    for (std::size_t i = 0; i < std::size(pads); ++i) {
        SCOPED_TRACE(pads[i].what);
        EXPECT_TRUE(eventually([&] { return pad_states[i]->record.lock()->steps == pads[i].steps; },
                               kEventBound))
            << "steps: " << pad_states[i]->record.lock()->steps.value_or(0);
        EXPECT_EQ(pad_states[i]->record.lock()->state, DeviceState::Live);
        const auto written = bluez.writes(request_characteristics[i]);
        if (pads[i].write_type.empty()) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.front().value, base::Bytes(walking_pad::kWilinkRequest.begin(),
                                                     walking_pad::kWilinkRequest.end()));
        for (const auto& write : written) EXPECT_EQ(write.type, pads[i].write_type);
    }
    EXPECT_TRUE(eventually([&] { return strap->record.lock()->bpm == 76; }, kEventBound));
    EXPECT_EQ(strap->record.lock()->state, DeviceState::Live);
}

TEST_F(BluezCentral, LostLinkIsRetriedWithGrowingBackOff) {
    const std::string device = bluez.add_device(hci0, "C0:00:00:00:00:31", "HRM 31", {kHeartRate});
    bluez.add_characteristic(device, kHeartRate, kMeasurement, {"notify"},
                             test_support::read_frames("heart_rate_measurements.hex"), "stream");
    bluez.set_link_lifetime(device, 300ms);
    auto peripheral = heard(first_adapter(), 0xC00000000031);

    auto strap = heart_rate::HeartRateState::create(runtime.clock());
    auto [control, receiver] = rt::watch<ble::DeviceControl>({});
    const auto generation =
        test_support::post_request(*strap, control, ble::ConnectRequest{"hr-1-0"});
    runtime.block_on(ble::connect_with_retries(peripheral, heart_rate::strap_device(strap),
                                               generation, receiver));

    EXPECT_EQ(test_support::device_status(*strap),
              std::make_pair(DeviceState::Error, heart_rate::Detail::Disconnected));
    const auto connects = bluez.connect_times(device);
    const auto drops = bluez.drop_times(device);
    ASSERT_EQ(connects.size(), 4u);
    ASSERT_GE(drops.size(), 3u);
    for (std::size_t n = 1; n < connects.size(); ++n) {
        SCOPED_TRACE(n);
        // The link lives 300 ms once subscribed; the next attempt comes
        // after the back-off of 2 s times n, counted from the lost link (how
        // long the connection took to come up is the machine's, not the
        // back-off's).
        EXPECT_GE(connects[n] - connects[n - 1], 2.0 * static_cast<double>(n) + 0.3);
        const double back_off = connects[n] - drops[n - 1];
        EXPECT_GE(back_off, 2.0 * static_cast<double>(n));
        EXPECT_LT(back_off, 2.0 * static_cast<double>(n) + 2.2);
    }
}

TEST_F(BluezCentral, StopWhileStreamingEndsWithinTheDisconnectBound) {
    const std::string device =
        bluez.add_device(hci0, "C0:00:00:00:00:41", "KS-41", {kVendorService});
    bluez.add_characteristic(device, kVendorService, kVendorNotify, {"notify"},
                             test_support::read_frames("vendor_reading_frames.hex"), "answer");
    bluez.add_characteristic(device, kVendorService, kVendorWrite, {"write"});
    auto peripheral = heard(first_adapter(), 0xC00000000041);

    auto pad = walking_pad::WalkingPadState::create(runtime.clock());
    auto [control, receiver] = rt::watch<ble::DeviceControl>({});
    test_support::post_request(*pad, control, ble::ConnectRequest{"walking-pad-1-0"});
    auto attempts = runtime.spawn(
        ble::connect_with_retries(peripheral, walking_pad::pad_device(pad),
                                  pad->current_generation().value(), std::move(receiver)));
    ASSERT_TRUE(
        eventually([&] { return pad->record.lock()->state == DeviceState::Live; }, kEventBound));

    // A service that no longer answers cannot hold the session: the
    // disconnect is given up after its bound.
    bluez.freeze();
    const auto stopped_at = Clock::now();
    test_support::post_request(*pad, control, ble::StopRequest{});
    ASSERT_TRUE(eventually([&] { return attempts.is_finished(); }, kEventBound));
    const double took = seconds_since(stopped_at);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 3.0 + 1.0);
    bluez.thaw();
}

TEST_F(BluezCentral, ServiceThatNeverAnswersEndsInTheBounds) {
    const std::string device =
        bluez.add_device(hci0, "C0:00:00:00:00:51", "KS-51", {kVendorService});
    auto peripheral = heard(first_adapter(), 0xC00000000051);
    bluez.freeze();

    // A connect that is never answered ends the attempt after its bound; a
    // fresh central's adapter listing is never answered either: the scan's
    // adapter opening ends after its own.
    auto pad = walking_pad::WalkingPadState::create(runtime.clock());
    auto strap = heart_rate::HeartRateState::create(runtime.clock());
    auto [control, receiver] = rt::watch<ble::DeviceControl>({});
    auto session = runtime.spawn(heart_rate::run_session(strap, std::move(receiver),
                                                         ble::bluez_central(bluez.bus_address())));
    const auto started = Clock::now();
    test_support::post_request(*strap, control, ble::ScanRequest{});
    auto detail = runtime.block_on(test_support::connect_and_stream_as(
        &walking_pad::detail_of, peripheral, walking_pad::pad_device(pad), 0));
    EXPECT_EQ(detail, walking_pad::Detail::ConnectFailed);
    EXPECT_GE(seconds_since(started), 11.9);
    ASSERT_TRUE(eventually(
        [&] { return test_support::device_status(*strap).first != DeviceState::Scanning; },
        kEventBound));
    EXPECT_EQ(test_support::device_status(*strap),
              std::make_pair(DeviceState::Error, heart_rate::Detail::Unavailable));
    EXPECT_LT(seconds_since(started), 12.0 + 2.0);

    test_support::post_request(*strap, control, ble::ShutdownRequest{});
    EXPECT_TRUE(eventually([&] { return session.is_finished(); }, kEventBound));
    bluez.thaw();
}

// A scan abandoned while BlueZ has not yet answered its StartDiscovery:
// BlueZ refuses a StopDiscovery meanwhile, so the stop waits for the
// answer, and the discovery does not stay on for the rest of the run.
TEST_F(BluezCentral, StopWaitsForAStartStillPending) {
    bluez.configure("DiscoveryStartMs", 1000);
    auto adapter = first_adapter();
    auto starting = runtime.spawn(adapter->start_scan({}));
    ASSERT_TRUE(eventually([&] { return bluez.discovering(hci0); }, kEventBound));
    starting.abort();
    EXPECT_TRUE(runtime.block_on(adapter->stop_scan()));
    EXPECT_FALSE(bluez.discovering(hci0));
    EXPECT_EQ(bluez.stop_discovery_times(hci0).size(), 1u);
}

// Two sessions with a pad and a strap in range of the stand-in, which
// forgets an unconnected device a second after it last heard it.
class BluezSessions : public BluezCentral {
  protected:
    static constexpr std::uint64_t kPadAddress = 0xC00000000061;
    static constexpr std::uint64_t kStrapAddress = 0xC00000000062;

    BluezSessions() {
        bluez.configure("TemporaryTimeout", 1.0);
        bluez.add_characteristic(pad_path, kVendorService, kVendorNotify, {"notify"},
                                 test_support::read_frames("vendor_reading_frames.hex"), "answer");
        bluez.add_characteristic(pad_path, kVendorService, kVendorWrite, {"write"});
    }

    ~BluezSessions() override {
        test_support::post_request(*pad, pad_control, ble::ShutdownRequest{});
        test_support::post_request(*strap, strap_control, ble::ShutdownRequest{});
        EXPECT_TRUE(eventually([&] { return pad_session.is_finished(); }, kEventBound));
        EXPECT_TRUE(eventually([&] { return strap_session.is_finished(); }, kEventBound));
    }

    // Scans with both sessions until both listed their device.
    void scan_both() {
        test_support::post_request(*pad, pad_control, ble::ScanRequest{});
        test_support::post_request(*strap, strap_control, ble::ScanRequest{});
        ASSERT_TRUE(eventually(
            [&] {
                return test_support::device_status(*pad).first == DeviceState::Idle &&
                       test_support::device_status(*strap).first == DeviceState::Idle;
            },
            kEventBound));
        ASSERT_EQ(pad->record.lock()->devices,
                  (std::vector<FoundDevice>{{"walking-pad-1-0", "KS-61"}}));
        ASSERT_EQ(strap->record.lock()->devices, (std::vector<FoundDevice>{{"hr-1-0", "HRM 62"}}));
    }

    // Connects as the window's choice (or a resume) does, until it reads.
    template <class State>
    void connect(State& device, const ble::ControlSender& control, const std::string& id) {
        test_support::post_request(device, control, ble::ConnectRequest{id});
        EXPECT_TRUE(eventually([&] { return device.record.lock()->state == DeviceState::Live; },
                               kEventBound))
            << id << ": state " << static_cast<int>(device.record.lock()->state) << ", detail "
            << static_cast<int>(device.record.lock()->detail);
    }

    // Both at once, as a resume does.
    void connect_both() {
        test_support::post_request(*pad, pad_control, ble::ConnectRequest{"walking-pad-1-0"});
        test_support::post_request(*strap, strap_control, ble::ConnectRequest{"hr-1-0"});
        EXPECT_TRUE(eventually(
            [&] {
                return pad->record.lock()->state == DeviceState::Live &&
                       strap->record.lock()->state == DeviceState::Live;
            },
            kEventBound))
            << "pad " << static_cast<int>(pad->record.lock()->state) << " strap "
            << static_cast<int>(strap->record.lock()->state);
    }

    // Until the stand-in forgot both devices `times` times in all.
    void wait_until_forgotten(std::size_t times) {
        ASSERT_TRUE(eventually(
            [&] {
                return bluez.removal_times(pad_path).size() == times &&
                       bluez.removal_times(strap_path).size() == times;
            },
            kEventBound));
    }

    std::string pad_path = bluez.add_device(hci0, "C0:00:00:00:00:61", "KS-61", {});
    std::string strap_path = bluez.add_device(hci0, "C0:00:00:00:00:62", "HRM 62", {kHeartRate});
    std::string measurement = bluez.add_characteristic(
        strap_path, kHeartRate, kMeasurement, {"notify"},
        test_support::read_frames("heart_rate_measurements.hex"), "stream");
    std::shared_ptr<walking_pad::WalkingPadState> pad =
        walking_pad::WalkingPadState::create(runtime.clock());
    std::shared_ptr<heart_rate::HeartRateState> strap =
        heart_rate::HeartRateState::create(runtime.clock());
    ble::ControlSender pad_control;
    ble::ControlSender strap_control;
    rt::JoinHandle<void> pad_session = start(pad_control, [this](ble::ControlReceiver control) {
        return walking_pad::run_session(pad, std::move(control), central);
    });
    rt::JoinHandle<void> strap_session = start(strap_control, [this](ble::ControlReceiver control) {
        return heart_rate::run_session(strap, std::move(control), central);
    });

  private:
    template <class Run>
    rt::JoinHandle<void> start(ble::ControlSender& control, Run run) {
        auto [sender, receiver] = rt::watch<ble::DeviceControl>({});
        control = std::move(sender);
        return runtime.spawn(run(std::move(receiver)));
    }
};

// A Connect long after the scan, when BlueZ has forgotten the device: the
// central looks for it again, only for it, and stops looking once it is
// heard.
TEST_F(BluezSessions, ConnectAfterBluezForgotTheDeviceReachesLive) {
    scan_both();
    wait_until_forgotten(1);

    // Each search listens for its own device as far as BlueZ can filter:
    // the strap by its service, the pad (which advertises none) by
    // transport alone.
    using Filter = BluezStandIn::Filter;
    const auto searched_since = [&](std::size_t before) {
        const auto filters = bluez.discovery_filters(hci0);
        return std::vector<Filter>(filters.begin() + static_cast<long>(before), filters.end());
    };
    std::size_t before = bluez.discovery_filters(hci0).size();
    connect(*strap, strap_control, "hr-1-0");
    EXPECT_TRUE(eventually([&] { return !bluez.discovering(hci0); }, kEventBound));
    EXPECT_EQ(searched_since(before), (std::vector<Filter>{{"le", {kHeartRate}}}));

    before = bluez.discovery_filters(hci0).size();
    connect(*pad, pad_control, "walking-pad-1-0");
    EXPECT_TRUE(eventually([&] { return !bluez.discovering(hci0); }, kEventBound));
    EXPECT_EQ(searched_since(before), (std::vector<Filter>{{"le", {}}}));
}

// A system suspend ends both links (and the notifications they had
// started); while the machine sleeps BlueZ forgets both devices. The
// Connect that the resume posts for each finds them again without a scan.
TEST_F(BluezSessions, ResumeReconnectsPadAndStrapWithoutAScan) {
    scan_both();
    connect_both();

    test_support::post_request(*pad, pad_control, ble::SuspendRequest{});
    test_support::post_request(*strap, strap_control, ble::SuspendRequest{});
    ASSERT_TRUE(eventually(
        [&] {
            return bluez.drop_times(pad_path).size() == 1 &&
                   bluez.drop_times(strap_path).size() == 1;
        },
        kEventBound));
    EXPECT_EQ(bluez.stop_notify_calls(measurement), 1u);
    wait_until_forgotten(1);

    connect_both();
    EXPECT_EQ(bluez.connect_times(pad_path).size(), 2u);
    EXPECT_EQ(bluez.connect_times(strap_path).size(), 2u);
}

// What BlueZ answers a Connect with decides what the user is told; the
// log line has BlueZ's own words.
TEST_F(BluezCentral, ConnectRefusalsGiveTheirDetailAndLogLine) {
    const std::string device =
        bluez.add_device(hci0, "C0:00:00:00:00:71", "KS-71", {kVendorService});
    bluez.add_characteristic(device, kVendorService, kVendorNotify, {"notify"},
                             test_support::read_frames("vendor_reading_frames.hex"), "answer");
    bluez.add_characteristic(device, kVendorService, kVendorWrite, {"write"});
    bluez.configure("AbortMs", 500);
    auto adapter = first_adapter();
    auto peripheral = heard(adapter, 0xC00000000071);

    enum class Setup : std::uint8_t { Refuse, OutOfRange, RadioOff, Forgotten };
    struct Case {
        const char* what;
        Setup setup;
        std::string error_name;
        std::string message;
        walking_pad::Detail detail;
        std::string log_line;
    };
    using walking_pad::Detail;
    const Case cases[] = {
        {"pairing wanted", Setup::Refuse, "org.bluez.Error.AuthenticationFailed",
         "Authentication Failed", Detail::ConnectFailed,
         "Bluetooth refused to connect (org.bluez.Error.AuthenticationFailed: Authentication "
         "Failed).\n"},
        {"not permitted", Setup::Refuse, "org.bluez.Error.NotPermitted", "Not Permitted",
         Detail::ConnectFailed,
         "Bluetooth refused to connect (org.bluez.Error.NotPermitted: Not Permitted).\n"},
        {"another connect pending", Setup::Refuse, "org.bluez.Error.InProgress", "In Progress",
         Detail::ConnectFailed,
         "Bluetooth refused to connect (org.bluez.Error.InProgress: In Progress).\n"},
        {"other failure", Setup::Refuse, "org.bluez.Error.Failed", "le-connection-refused",
         Detail::ConnectFailed,
         "Bluetooth refused to connect (org.bluez.Error.Failed: le-connection-refused).\n"},
        {"BlueZ gave up: out of range", Setup::OutOfRange, "", "", Detail::NoDevices,
         "Bluetooth refused to connect (org.bluez.Error.Failed: "
         "le-connection-abort-by-local).\n"},
        {"radio off", Setup::RadioOff, "", "", Detail::BluetoothOff,
         "Bluetooth refused to connect (org.bluez.Error.NotReady: Resource Not Ready).\n"},
        {"forgotten and not heard", Setup::Forgotten, "", "", Detail::NoDevices,
         "The Bluetooth device was not heard within 9 seconds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        switch (c.setup) {
            case Setup::Refuse:
                bluez.refuse_connect(device, c.error_name, c.message);
                break;
            case Setup::OutOfRange:
                bluez.set_in_range(device, false);
                break;
            case Setup::RadioOff:
                bluez.set_powered(hci0, false);
                break;
            case Setup::Forgotten:
                bluez.set_in_range(device, false);
                bluez.configure("TemporaryTimeout", 0.2);
                ASSERT_TRUE(
                    eventually([&] { return !bluez.removal_times(device).empty(); }, kEventBound));
                break;
        }
        auto pad = walking_pad::WalkingPadState::create(runtime.clock());
        testing::internal::CaptureStderr();
        const auto detail = runtime.block_on(test_support::connect_and_stream_as(
            &walking_pad::detail_of, peripheral, walking_pad::pad_device(pad), 0));
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(detail, c.detail);
        EXPECT_THAT(logged, ::testing::HasSubstr(c.log_line));
        bluez.refuse_connect(device, "", "");
        bluez.set_in_range(device, true);
        bluez.set_powered(hci0, true);
    }
    // The search that did not hear the device has stopped its discovery.
    EXPECT_FALSE(bluez.discovering(hci0));
}

// BlueZ may still hold a link to the pad that this run did not make (an
// earlier run ended without its disconnect): the Connect that BlueZ answers
// with AlreadyConnected is a connection, and the pad reads over that link.
// Once the link is lost, the Disconnect that follows is answered with
// NotConnected: there was nothing left to end, which is no failure either.
TEST_F(BluezCentral, ALinkBluezStillHoldsIsUsedAndOneAlreadyGoneNeedsNoDisconnect) {
    const std::string device =
        bluez.add_device(hci0, "C0:00:00:00:00:81", "KS-81", {kVendorService});
    bluez.add_characteristic(device, kVendorService, kVendorNotify, {"notify"},
                             test_support::read_frames("vendor_reading_frames.hex"), "answer");
    bluez.add_characteristic(device, kVendorService, kVendorWrite, {"write"});
    auto peripheral = heard(first_adapter(), 0xC00000000081);
    bluez.hold_link(device);

    auto pad = walking_pad::WalkingPadState::create(runtime.clock());
    auto streaming = runtime.spawn(test_support::connect_and_stream_as(
        &walking_pad::detail_of, peripheral, walking_pad::pad_device(pad), 0));
    // It reads, rather than ending at once with "couldn't connect".
    ASSERT_TRUE(eventually(
        [&] { return pad->record.lock()->state == DeviceState::Live || streaming.is_finished(); },
        kEventBound));
    ASSERT_EQ(pad->record.lock()->state, DeviceState::Live);
    EXPECT_TRUE(bluez.connect_times(device).empty());  // BlueZ accepted no Connect of its own

    // The radio goes off and takes the link with it.
    bluez.set_powered(hci0, false);
    const auto ended = runtime.block_on(streaming.join());
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, walking_pad::Detail::Disconnected);
    const auto disconnected = runtime.block_on(peripheral->disconnect());
    EXPECT_TRUE(disconnected) << disconnected.error();
}

}  // namespace bluez_process_test
}  // namespace
