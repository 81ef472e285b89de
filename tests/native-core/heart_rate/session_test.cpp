#include "native-core/heart_rate/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "native-core/heart_rate/platform/bluetooth.hpp"
#include "native-core/platform/ble_simulation.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/device_requests.hpp"

namespace {
namespace session_test {

using namespace std::chrono_literals;
using ble::Op;
using heart_rate::Detail;
using heart_rate::DeviceState;
using heart_rate::FoundDevice;

using Status = std::pair<DeviceState, Detail>;

// The strap runs the same session as the walking pad; these cover what is
// the strap's own: its codes, its scan and its readings.
class StrapSession : public ::testing::Test {
  protected:
    rt::TestRuntime runtime;
    std::shared_ptr<heart_rate::HeartRateState> strap =
        heart_rate::HeartRateState::create(runtime.clock());
    heart_rate::ControlSender control;
    rt::JoinHandle<void> session;

    void start(std::shared_ptr<ble::Central> central) {
        auto [sender, receiver] = rt::watch<heart_rate::DeviceControl>({});
        control = std::move(sender);
        session =
            runtime.spawn(heart_rate::run_session(strap, std::move(receiver), std::move(central)));
        runtime.run_until_idle();
    }
    void TearDown() override {
        post(heart_rate::ShutdownRequest{});
        runtime.advance(5s);
        EXPECT_TRUE(session.is_finished());
    }
    void post(heart_rate::DeviceRequest request) {
        test_support::post_request(*strap, control, std::move(request));
    }
    Status status() { return test_support::device_status(*strap); }
};

TEST_F(StrapSession, PreviewStrapIsFoundNamedAndRead) {
    start(ble::Simulation::preview());
    post(heart_rate::ScanRequest{});
    runtime.advance(13s);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
    // Only the strap: the preview's walking pad does not offer heart rates.
    EXPECT_EQ(strap->record.lock()->devices,
              (std::vector<FoundDevice>{{"hr-1-0", "Heart Rate Preview"}}));

    post(heart_rate::ConnectRequest{"hr-1-0"});
    runtime.advance(3s);
    auto fields = strap->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Live);
    ASSERT_TRUE(fields->bpm);
    EXPECT_GE(*fields->bpm, 96);
    EXPECT_LE(*fields->bpm, 107);
}

TEST_F(StrapSession, StrapCodes) {
    auto world = std::make_shared<ble::Simulation>();
    auto radio = world->add_adapter();
    start(world);

    post(heart_rate::ScanRequest{});
    runtime.advance(13s);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::NoSensors));

    post(heart_rate::ConnectRequest{"hr-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));

    ble::PeripheralSetup setup;
    setup.address = 0xE1;
    setup.services = {heart_rate::platform::kHeartRateService};
    auto device = radio->add_peripheral(setup);  // no characteristics
    post(heart_rate::ScanRequest{});
    runtime.advance(13s);
    post(heart_rate::ConnectRequest{"hr-3-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Reconnecting, Detail::Reconnecting));
    runtime.advance(13s);
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::NotStandard));
    EXPECT_EQ(device->calls(Op::Connect), 4u);

    radio->set_power(ble::AdapterState::PoweredOff);
    post(heart_rate::ScanRequest{});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::BluetoothOff));
}

TEST_F(StrapSession, NoAdapterCentral) {
    start(ble::no_adapter_central());
    post(heart_rate::ScanRequest{});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::NoAdapter));
}

}  // namespace session_test
}  // namespace
