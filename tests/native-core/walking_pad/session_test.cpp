/*
 * Runs the pad session as a task on a test runtime against simulated Bluetooth, with time moved by
 * hand. A test posts a request through the control channel, lets the runtime run, then reads the
 * outcome from the shared pad record and from the number of calls the simulated radio or
 * peripheral received. The usual order is scan, then connect with an id from that scan, then
 * stream until a request or a lost link ends it. The fixture starts the session before the test
 * body and requires it to have finished afterwards, so each test also checks that the session can
 * be ended.
 */
#include "native-core/walking_pad/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native-core/ble/simulation.hpp"
#include "native-core/heart_rate/simulation.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/bluetooth.hpp"
#include "native-core/walking_pad/simulation.hpp"
#include "support/device_requests.hpp"

namespace {
namespace session_test {

using namespace std::chrono_literals;
using ble::Behaviour;
using ble::ConnectRequest;
using ble::Op;
using walking_pad::Detail;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;
namespace pad_ble = walking_pad;

using Status = std::pair<DeviceState, Detail>;

// Members are initialised in this order because `pad` uses the runtime's clock and `radio` belongs
// to `world`.
class PadSession : public ::testing::Test {
  protected:
    rt::TestRuntime runtime;
    std::shared_ptr<walking_pad::WalkingPadState> pad =
        walking_pad::WalkingPadState::create(runtime.clock());
    std::shared_ptr<ble::Simulation> world = std::make_shared<ble::Simulation>();
    std::shared_ptr<ble::SimulatedAdapter> radio = world->add_adapter();
    ble::ControlSender control;
    rt::JoinHandle<void> session;

    // Called from `SetUp` and not from a constructor, so an override in a derived fixture is
    // reached and that fixture's own members already exist.
    virtual std::shared_ptr<ble::Central> central() { return world; }

    void SetUp() override {
        auto [sender, receiver] = rt::watch<ble::DeviceControl>({});
        control = std::move(sender);
        // The session takes the receiving end, the fixture keeps the sending end. Running until
        // idle brings the session to its first wait before a test posts anything.
        session = runtime.spawn(walking_pad::run_session(pad, std::move(receiver), central()));
        runtime.run_until_idle();
    }
    void TearDown() override {
        // Tests that dropped the control or already shut the session down have nothing left to
        // post. The 5 s leave room for a disconnect that hangs up to its three-second bound.
        if (control && !session.is_finished()) {
            post(ble::ShutdownRequest{});
            runtime.advance(5s);
        }
        EXPECT_TRUE(session.is_finished());
    }

    std::uint64_t post(ble::DeviceRequest request) {
        return test_support::post_request(*pad, control, std::move(request));
    }
    Status status() { return test_support::device_status(*pad); }
    std::vector<FoundDevice> listed() { return pad->record.lock()->devices; }

    // A pad of the vendor protocol that answers each request with a reading
    // two steps on.
    std::shared_ptr<ble::SimulatedPeripheral> add_pad(std::uint64_t address, std::string name,
                                                      rt::Duration seen_at = 1s) {
        ble::PeripheralSetup setup;
        setup.address = address;
        setup.name = name;
        ble::Sighting seen;
        seen.at = seen_at;
        seen.name = name;
        setup.sightings = {seen};
        setup.characteristics = {
            {pad_ble::kVendorNotify, pad_ble::kVendorService, ble::kNotify},
            {pad_ble::kVendorWrite, pad_ble::kVendorService, ble::kWriteWithoutResponse}};
        // The counter sits behind a shared pointer so that copies of the answer function go on
        // counting together. It is raised before the answer is built, so the first reading is 102
        // and serves as the baseline.
        auto steps = std::make_shared<std::uint32_t>(100);
        setup.answer = [steps](const ble::Characteristic&, base::ByteView) {
            *steps += 2;
            return std::vector<ble::Notification>{{pad_ble::kVendorNotify, pad_ble::kVendorService,
                                                   walking_pad::vendor_reading_frame(*steps)}};
        };
        return radio->add_peripheral(setup);
    }

    // A scan that runs its whole window.
    void scan() {
        post(ble::ScanRequest{});
        // The window closes between 11 s and 13 s after the start, as the first test shows, so 13
        // s covers it.
        runtime.advance(13s);
    }
    // Scans, connects to the first pad found and lets it stream a little.
    std::shared_ptr<ble::SimulatedPeripheral> streaming_pad() {
        // On return one connect has already been made and the link is up; call counts in the tests
        // that use this helper include that connect.
        auto device = add_pad(0xA1, "KS-A1");
        scan();
        post(ConnectRequest{"walking-pad-1-0"});  // the scan's generation is 1
        runtime.advance(3s);
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(status(), Status(DeviceState::Live, Detail::None));
        return device;
    }
};

TEST_F(PadSession, ScanListsPadsAndConnectStreamsSteps) {
    add_pad(0xA1, "KS-A1", 2s);
    add_pad(0xA2, "WalkingPad R2", 5s);
    post(ble::ScanRequest{});
    runtime.advance(11s);
    EXPECT_EQ(status(), Status(DeviceState::Scanning, Detail::None));
    // An id is made of the scan's generation and the position in the list: the second pad of scan
    // 1 is `walking-pad-1-1`.
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"walking-pad-1-0", "KS-A1"},
                                                  {"walking-pad-1-1", "WalkingPad R2"}}));
    runtime.advance(2s);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
    EXPECT_FALSE(radio->scanning());
    EXPECT_EQ(radio->calls(Op::StopScan), 1u);

    post(ConnectRequest{"walking-pad-1-1"});
    runtime.advance(4s);
    auto fields = pad->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Live);
    // The first answer, 102, is the baseline; the fifth, 110, gives 8.
    EXPECT_EQ(fields->steps, 8u);  // four answers after the first, two steps each
}

TEST_F(PadSession, ScanThatFindsNothing) {
    scan();
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::NoDevices));
    EXPECT_EQ(radio->calls(Op::StopScan), 1u);
}

// A state query without an answer does not stop the scan from starting and listing pads, but the
// time it used up counts. The whole scan is bounded at about 15 s: still scanning at 14.9 s,
// failed at 15.1 s.
TEST_F(PadSession, HangingStateQueryRunsIntoTheScanBound) {
    radio->set(Op::AdapterState, Behaviour::hang());
    // The radio takes a moment to start, as a real one does: the window then
    // ends just after the bound.
    radio->set(Op::StartScan, Behaviour::succeeds(20ms));
    auto device = add_pad(0xA1, "KS-A1");
    post(ble::ScanRequest{});
    runtime.advance(14900ms);
    EXPECT_EQ(status(), Status(DeviceState::Scanning, Detail::None));
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"walking-pad-1-0", "KS-A1"}}));
    runtime.advance(200ms);
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ScanFailed));
    // The radio is told to stop although the scan ended in an error; otherwise it would be left
    // scanning.
    EXPECT_EQ(radio->calls(Op::StopScan), 1u);

    // Still listed, but its peripheral went with the failed scan.
    post(ConnectRequest{"walking-pad-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));
    EXPECT_EQ(device->calls(Op::Connect), 0u);

    // The next scan starts from a fresh adapter.
    radio->set(Op::AdapterState, Behaviour::succeeds());
    scan();
    // One listing for the failed scan and one for this scan, since the failure discarded the
    // adapter.
    EXPECT_EQ(world->calls(Op::ListAdapters), 2u);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
}

// Being switched off is a passing state of a working adapter: the scan is refused before the radio
// starts, and the next scan uses the same adapter without listing again.
TEST_F(PadSession, BluetoothOffKeepsTheAdapter) {
    radio->set_power(ble::AdapterState::PoweredOff);
    post(ble::ScanRequest{});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::BluetoothOff));
    EXPECT_EQ(radio->calls(Op::StartScan), 0u);

    radio->set_power(ble::AdapterState::PoweredOn);
    add_pad(0xA1, "KS-A1");
    scan();
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
    EXPECT_EQ(world->calls(Op::ListAdapters), 1u);
}

TEST_F(PadSession, AdapterThatCannotBeOpenedIsTriedAgainByTheNextScan) {
    struct Case {
        const char* what;
        Behaviour listing;
        // How far time must move before the error shows: at once for a failed listing, 12 s when
        // the bound on opening has to expire.
        rt::Duration until_shown;
    };
    const Case cases[] = {
        {"the adapter list cannot be read", Behaviour::fails(), 0s},
        {"opening takes more than 12 s", Behaviour::succeeds(13s), 12s},
        {"opening hangs", Behaviour::hang(), 12s},
    };
    std::size_t tries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A queued behaviour is used up by one call, so the scan after the loop meets a listing
        // that works.
        world->queue(Op::ListAdapters, {c.listing});
        post(ble::ScanRequest{});
        runtime.advance(c.until_shown);
        EXPECT_EQ(status(), Status(DeviceState::Error, Detail::Unavailable));
        // One more listing per round shows that a failed opening leaves nothing behind that a
        // later scan would reuse.
        EXPECT_EQ(world->calls(Op::ListAdapters), ++tries);
        EXPECT_EQ(radio->calls(Op::StartScan), 0u);
    }
    scan();
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::NoDevices));
}

TEST_F(PadSession, ConnectOnlyToWhatTheLastScanFound) {
    auto device = add_pad(0xA1, "KS-A1");
    post(ConnectRequest{"walking-pad-0-0"});  // before any scan
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));

    scan();
    // The scan found one pad, so position 1 does not exist.
    post(ConnectRequest{"walking-pad-1-1"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));

    // The runtime is not run between these two posts, so the connect is already waiting when the
    // session wakes. The stop must still have its effect.
    post(ble::StopRequest{});  // forgets the peripherals
    post(ConnectRequest{"walking-pad-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));
    EXPECT_EQ(device->calls(Op::Connect), 0u);
}

TEST_F(PadSession, SecondOfTwoQuickScansIsTheOneThatCounts) {
    add_pad(0xA1, "KS-A1", 2s);
    post(ble::ScanRequest{});
    // Stops short of the 2 s at which the pad is seen, so the first scan has found nothing when
    // the second replaces it.
    runtime.advance(1s);
    post(ble::ScanRequest{});
    runtime.run_until_idle();
    // The first scan was stopped at once and the second one started.
    EXPECT_EQ(radio->calls(Op::StopScan), 1u);
    EXPECT_EQ(radio->calls(Op::StartScan), 2u);
    // 12 s have passed since the first scan began but 11 s since the second, so still scanning
    // here means the window was started afresh.
    runtime.advance(11s);
    EXPECT_EQ(status(), Status(DeviceState::Scanning, Detail::None));
    runtime.advance(2s);
    EXPECT_EQ(status(), Status(DeviceState::Idle, Detail::None));
    // The generation in the id is now 2, so ids from the first scan cannot match.
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"walking-pad-2-0", "KS-A1"}}));
    EXPECT_EQ(radio->calls(Op::StopScan), 2u);
}

TEST_F(PadSession, FourAttemptsWithGrowingBackOffThenTheLastCode) {
    auto device = add_pad(0xA1, "KS-A1");
    scan();
    // The three queued failures serve the first three attempts. The fourth connects and then fails
    // in discovery, which gives a different error code, so the final status shows whose code is
    // reported.
    device->queue(Op::Connect, {Behaviour::fails(), Behaviour::fails(), Behaviour::fails()});
    device->set(Op::Discover, Behaviour::fails());  // the fourth attempt gets further
    post(ConnectRequest{"walking-pad-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(device->calls(Op::Connect), 1u);
    EXPECT_EQ(status(), Status(DeviceState::Reconnecting, Detail::Reconnecting));

    // Attempt n starts 2n seconds after attempt n-1 ended.
    const std::pair<rt::Duration, std::size_t> timeline[] = {{1900ms, 1}, {100ms, 2},  {3900ms, 2},
                                                             {100ms, 3},  {5900ms, 3}, {100ms, 4}};
    for (const auto& [wait, connects] : timeline) {
        runtime.advance(wait);
        EXPECT_EQ(device->calls(Op::Connect), connects);
    }
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::Incompatible));
    // A disconnect follows each of the four attempts, including the three whose connect failed.
    EXPECT_EQ(device->calls(Op::Disconnect), 4u);

    runtime.advance(60s);  // nothing more for this command
    EXPECT_EQ(device->calls(Op::Connect), 4u);
    post(ConnectRequest{"walking-pad-1-0"});  // a fresh count
    runtime.run_until_idle();
    EXPECT_EQ(device->calls(Op::Connect), 5u);
    // Reconnecting, not an error: the new command's first failure does not add to the four before
    // it.
    EXPECT_EQ(status(), Status(DeviceState::Reconnecting, Detail::Reconnecting));
}

// The attempts belong to the connect command, and a successful stream does not reset them. Even
// after an hour, the command has three reconnects left: the first connect plus three makes four.
TEST_F(PadSession, LongStreamCountsAsOneAttempt) {
    auto device = streaming_pad();
    runtime.advance(1h);
    EXPECT_EQ(status(), Status(DeviceState::Live, Detail::None));
    for (int drop = 1; drop <= 3; ++drop) {
        device->drop_link();
        runtime.run_until_idle();
        EXPECT_EQ(status(), Status(DeviceState::Reconnecting, Detail::Reconnecting));
        // The wait before the reconnect grows with the drop, 2, 4 and 6 s; the extra 2 s let
        // readings arrive so the state is live again.
        runtime.advance(std::chrono::seconds(2 * drop) + 2s);
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(status(), Status(DeviceState::Live, Detail::None));
    }
    // The fourth drop finds no attempt left. The 10 s are longer than any wait seen so far, so a
    // further connect would have shown up.
    device->drop_link();
    runtime.advance(10s);
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::Disconnected));
    EXPECT_EQ(device->calls(Op::Connect), 4u);
}

TEST_F(PadSession, StopWhileStreamingDisconnectsAndForgetsThePeripherals) {
    auto device = streaming_pad();
    post(ble::StopRequest{});
    runtime.run_until_idle();
    EXPECT_FALSE(device->connected());
    EXPECT_EQ(device->calls(Op::Disconnect), 1u);
    EXPECT_EQ(status(), Status(DeviceState::Disconnected, Detail::None));

    post(ConnectRequest{"walking-pad-1-0"});
    runtime.run_until_idle();
    EXPECT_EQ(status(), Status(DeviceState::Error, Detail::ChooseAvailable));
    // Still the one connect from `streaming_pad`: the id was refused before the peripheral was
    // touched.
    EXPECT_EQ(device->calls(Op::Connect), 1u);
}

TEST_F(PadSession, DisconnectHoldsTheSessionForThreeSecondsAtMost) {
    auto device = streaming_pad();
    device->set(Op::Disconnect, Behaviour::hang());
    // A scan during a stream has to end the connection first. With the disconnect hanging, the
    // second scan starts once the 3 s bound expires, between 2.9 s and 3.1 s. The first start
    // counted below came from `streaming_pad`.
    post(ble::ScanRequest{});
    runtime.advance(2900ms);
    EXPECT_EQ(radio->calls(Op::StartScan), 1u);
    runtime.advance(200ms);
    EXPECT_EQ(radio->calls(Op::StartScan), 2u);
}

// Unlike a stop, a suspend ends the link but leaves the scan's result usable, so an id from before
// it still connects.
TEST_F(PadSession, SuspendKeepsTheAdapterAndThePeripherals) {
    auto device = streaming_pad();
    post(ble::SuspendRequest{});
    runtime.run_until_idle();
    EXPECT_FALSE(device->connected());

    post(ConnectRequest{"walking-pad-1-0"});  // after the resume, without a scan
    runtime.advance(2s);
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(status(), Status(DeviceState::Live, Detail::None));
    EXPECT_EQ(world->calls(Op::ListAdapters), 1u);
}

TEST_F(PadSession, ShutdownDuringBackOffEndsWithoutAnotherDisconnect) {
    auto device = add_pad(0xA1, "KS-A1");
    scan();
    device->set(Op::Connect, Behaviour::fails());
    post(ConnectRequest{"walking-pad-1-0"});
    // One second into the 2 s wait for the second attempt. The failed attempt has already been
    // disconnected, so the shutdown must not do it again, nor wait for the rest of the pause.
    runtime.advance(1s);
    post(ble::ShutdownRequest{});
    runtime.run_until_idle();
    EXPECT_TRUE(session.is_finished());
    EXPECT_EQ(device->calls(Op::Connect), 1u);
    EXPECT_EQ(device->calls(Op::Disconnect), 1u);
}

TEST_F(PadSession, DroppedControlEndsTheSessionAfterDisconnecting) {
    auto device = streaming_pad();
    // Replacing the sender destroys the old one and closes the channel, which the session treats
    // as its end. The empty sender also keeps `TearDown` from posting.
    control = ble::ControlSender();
    runtime.run_until_idle();
    EXPECT_FALSE(device->connected());
    EXPECT_EQ(device->calls(Op::Disconnect), 1u);
    EXPECT_TRUE(session.is_finished());
}

TEST_F(PadSession, ControlChangeAbandonsAConnectInProgress) {
    auto device = add_pad(0xA1, "KS-A1");
    scan();
    // The connect would finish at 10 s; the stop arrives at 1 s. A disconnect is sent although no
    // link exists yet, and waiting 20 s more passes the moment at which the connect would have
    // completed.
    device->set(Op::Connect, Behaviour::succeeds(10s));
    post(ConnectRequest{"walking-pad-1-0"});
    runtime.advance(1s);
    post(ble::StopRequest{});
    runtime.run_until_idle();
    EXPECT_EQ(device->calls(Op::Disconnect), 1u);
    runtime.advance(20s);
    EXPECT_FALSE(device->connected());  // the dropped connect never finished
    EXPECT_EQ(device->calls(Op::Connect), 1u);
    EXPECT_EQ(status(), Status(DeviceState::Disconnected, Detail::None));
}

class NoAdapterPadSession : public PadSession {
    std::shared_ptr<ble::Central> central() override { return ble::no_adapter_central(); }
};

TEST_F(NoAdapterPadSession, ScanShowsNoAdapter) {
    // The second scan must report the same error, so the first failure has not ended the session.
    for (int i = 0; i < 2; ++i) {
        scan();
        EXPECT_EQ(status(), Status(DeviceState::Error, Detail::NoAdapter));
    }
}

// The session runs on `preview` here; the `world` and `radio` of the base fixture stay unused.
class PreviewPadSession : public PadSession {
  protected:
    std::shared_ptr<ble::Simulation> preview =
        ble::Simulation::preview({walking_pad::preview_pad(), heart_rate::preview_strap()});
    std::shared_ptr<ble::Central> central() override { return preview; }
};

TEST_F(PreviewPadSession, SimulatedPadWalks) {
    scan();
    // The simulated world also holds a heart rate strap, which must not appear among the pads.
    EXPECT_EQ(listed(), (std::vector<FoundDevice>{{"walking-pad-1-0", "WalkingPad Preview"}}));
    // Subscription and owner come before the connect: samples sent earlier would be missed, and
    // without an owner none are made.
    auto samples = pad->subscribe_samples();
    pad->record.lock()->owner = test_support::pad_owner("account");
    post(ConnectRequest{"walking-pad-1-0"});
    runtime.advance(10s);
    auto fields = pad->record.lock();
    EXPECT_EQ(fields->state, DeviceState::Live);
    EXPECT_EQ(fields->steps, 20u);
    std::uint64_t sampled = 0;
    while (auto sample = samples.try_recv()) sampled += sample->steps;
    // The samples add up to the shown total, so no counted step was held back by the rate bound.
    EXPECT_EQ(sampled, 20u);
}

}  // namespace session_test
}  // namespace
