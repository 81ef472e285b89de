/*
 * Drives the strap's whole session through posted requests, as its user would, and checks the
 * state and detail it publishes. A test starts the session on a simulated central, posts a
 * request, advances virtual time and reads the status. Every test has to call start, because the
 * teardown posts a shutdown and expects the session task to finish.
 */
#include "native-core/heart_rate/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "native-core/ble/simulation.hpp"
#include "native-core/heart_rate/bluetooth.hpp"
#include "native-core/heart_rate/simulation.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/simulation.hpp"
#include "support/device_requests.hpp"

namespace {
namespace session_test {

using namespace std::chrono_literals;
using ble::DeviceState;
using ble::FoundDevice;
using ble::Op;
using heart_rate::Detail;

using Status = std::pair<DeviceState, Detail>;

// The strap runs the same session as the walking pad; these cover what is
// the strap's own: its codes, its scan and its readings.
class StrapSession : public ::testing::Test {
  protected:
    rt::TestRuntime runtime;
    std::shared_ptr<heart_rate::HeartRateState> strap =
        heart_rate::HeartRateState::create(runtime.clock());
    // Kept in the fixture so that requests can be posted for as long as the session runs,
    // including the last one in TearDown.
    ble::ControlSender control;
    rt::JoinHandle<void> session;

    void start(std::shared_ptr<ble::Central> central) {
        auto [sender, receiver] = rt::watch<ble::DeviceControl>({});
        control = std::move(sender);
        session =
            runtime.spawn(heart_rate::run_session(strap, std::move(receiver), std::move(central)));
        // Lets the session run up to its first wait before a test posts anything.
        runtime.run_until_idle();
    }
    void TearDown() override {
        post(ble::ShutdownRequest{});
        // Allows five seconds of virtual time for the shutdown; a session still running after that
        // fails the test.
        runtime.advance(5s);
        EXPECT_TRUE(session.is_finished());
    }
    void post(ble::DeviceRequest request) {
        test_support::post_request(*strap, control, std::move(request));
    }
    Status status() { return test_support::device_status(*strap); }
};

TEST_F(StrapSession, PreviewStrapIsFoundNamedAndRead) {
    start(ble::Simulation::preview({walking_pad::preview_pad(), heart_rate::preview_strap()}));
    post(ble::ScanRequest{});
    // A scan listens for twelve seconds, so thirteen are enough for it to end and the state to
    // return to Idle.
    runtime.advance(13s);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
    // Only the strap: the preview's walking pad does not offer heart rates.
    EXPECT_EQ(strap->record.lock()->devices,
              (std::vector<FoundDevice>{{"hr-1-0", "Heart Rate Preview"}}));

    post(ble::ConnectRequest{"hr-1-0"});
    runtime.advance(3s);
    // This guard holds the record's lock until the test body ends, so nothing that needs the
    // record may run below it. It is gone before TearDown posts the shutdown.
    auto fields = strap->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Live);
    ASSERT_TRUE(fields->bpm);
    // The preview's rate varies, so a range is checked instead of one value.
    EXPECT_GE(*fields->bpm, 96);
    EXPECT_LE(*fields->bpm, 107);
}

TEST_F(StrapSession, StrapCodes) {
    auto world = std::make_shared<ble::Simulation>();
    auto radio = world->add_adapter();
    start(world);

    post(ble::ScanRequest{});
    runtime.advance(13s);
    // Finding nothing is a finished scan with a hint, not an error.
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::NoSensors));

    // The scan listed no device, so this id is unknown and the request is refused at once, without
    // a connection attempt.
    post(ble::ConnectRequest{"hr-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));

    ble::PeripheralSetup setup;
    setup.address = 0xE1;
    setup.services = {heart_rate::kHeartRateService};
    auto device = radio->add_peripheral(setup);  // no characteristics
    post(ble::ScanRequest{});
    runtime.advance(13s);
    // The ids here fit a count of posted requests: scan, connect and scan again make this scan the
    // third, hence "hr-3-0".
    post(ble::ConnectRequest{"hr-3-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Reconnecting, Detail::Reconnecting));
    runtime.advance(13s);
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::NotStandard));
    // The first attempt and three retries. The session gives up after that and shows the reason of
    // the failure instead of Reconnecting.
    EXPECT_EQ(device->calls(Op::Connect), 4u);

    radio->set_power(ble::AdapterState::PoweredOff);
    post(ble::ScanRequest{});
    // No time needs to pass: the power is checked before the scan starts listening.
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::BluetoothOff));
}

// A central without any adapter gets its own code, distinct from a radio that is switched off.
TEST_F(StrapSession, NoAdapterCentral) {
    start(ble::no_adapter_central());
    post(ble::ScanRequest{});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::NoAdapter));
}

}  // namespace session_test
}  // namespace
