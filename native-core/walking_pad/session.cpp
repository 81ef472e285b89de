#include "native-core/walking_pad/session.hpp"

#include "native-core/walking_pad/platform/bluetooth.hpp"
#include "native-core/walking_pad/session_loop.hpp"

namespace walking_pad {
namespace {

struct Pad {
    using State = WalkingPadState;
    using Detail = walking_pad::Detail;
    static constexpr Detail kUnavailable = Detail::Unavailable;
    static constexpr Detail kNothingFound = Detail::NoDevices;
    static constexpr Detail kScanFailed = Detail::ScanFailed;
    static constexpr Detail kChooseAvailable = Detail::ChooseAvailable;
    static constexpr Detail kReconnecting = Detail::Reconnecting;
    static constexpr Detail kNone = Detail::None;

    static void set_status(State& pad, std::uint64_t generation, DeviceState state, Detail detail) {
        walking_pad::set_status(pad, generation, state, detail);
    }
    static auto open_adapter(std::shared_ptr<ble::Central> central) {
        return platform::open_adapter(std::move(central));
    }
    static auto scan(ble::AdapterHandle adapter, std::shared_ptr<ble::PeripheralMap> peripherals,
                     std::shared_ptr<State> pad, std::uint64_t generation) {
        return platform::scan(std::move(adapter), std::move(peripherals), std::move(pad),
                              generation);
    }
    static auto connect_and_stream(ble::PeripheralHandle peripheral, std::shared_ptr<State> pad,
                                   std::uint64_t generation) {
        return platform::connect_and_stream(std::move(peripheral), std::move(pad), generation);
    }
    static auto disconnect(ble::PeripheralHandle peripheral) {
        return platform::disconnect(std::move(peripheral));
    }
};

}  // namespace

rt::Task<> run_session(std::shared_ptr<WalkingPadState> pad, ControlReceiver control,
                       std::shared_ptr<ble::Central> central) {
    return session_loop::run<Pad>(std::move(pad), std::move(control), std::move(central));
}

rt::Task<> connect_with_retries(ble::PeripheralHandle peripheral,
                                std::shared_ptr<WalkingPadState> pad, std::uint64_t generation,
                                ControlReceiver control) {
    return session_loop::connect_with_retries<Pad>(std::move(peripheral), std::move(pad),
                                                   generation, std::move(control));
}

}  // namespace walking_pad
