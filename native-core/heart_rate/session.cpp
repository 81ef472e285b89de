#include "native-core/heart_rate/session.hpp"

#include "native-core/heart_rate/platform/bluetooth.hpp"
#include "native-core/walking_pad/session_loop.hpp"

namespace heart_rate {
namespace {

struct Strap {
    using State = HeartRateState;
    using Detail = heart_rate::Detail;
    static constexpr Detail kUnavailable = Detail::Unavailable;
    static constexpr Detail kNothingFound = Detail::NoSensors;
    static constexpr Detail kScanFailed = Detail::ScanFailed;
    static constexpr Detail kChooseAvailable = Detail::ChooseAvailable;
    static constexpr Detail kReconnecting = Detail::Reconnecting;
    static constexpr Detail kNone = Detail::None;

    static void set_status(State& strap, std::uint64_t generation, DeviceState state,
                           Detail detail) {
        heart_rate::set_status(strap, generation, state, detail);
    }
    static auto open_adapter(std::shared_ptr<ble::Central> central) {
        return platform::open_adapter(std::move(central));
    }
    static auto scan(ble::AdapterHandle adapter, std::shared_ptr<ble::PeripheralMap> peripherals,
                     std::shared_ptr<State> strap, std::uint64_t generation) {
        return platform::scan(std::move(adapter), std::move(peripherals), std::move(strap),
                              generation);
    }
    static auto connect_and_stream(ble::PeripheralHandle peripheral, std::shared_ptr<State> strap,
                                   std::uint64_t generation) {
        return platform::connect_and_stream(std::move(peripheral), std::move(strap), generation);
    }
    static auto disconnect(ble::PeripheralHandle peripheral) {
        return platform::disconnect(std::move(peripheral));
    }
};

}  // namespace

rt::Task<> run_session(std::shared_ptr<HeartRateState> strap, ControlReceiver control,
                       std::shared_ptr<ble::Central> central) {
    return walking_pad::session_loop::run<Strap>(std::move(strap), std::move(control),
                                                 std::move(central));
}

rt::Task<> connect_with_retries(ble::PeripheralHandle peripheral,
                                std::shared_ptr<HeartRateState> strap, std::uint64_t generation,
                                ControlReceiver control) {
    return walking_pad::session_loop::connect_with_retries<Strap>(
        std::move(peripheral), std::move(strap), generation, std::move(control));
}

}  // namespace heart_rate
