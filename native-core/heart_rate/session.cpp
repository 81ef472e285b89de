/*
 * Wraps the strap's state as a `ble::Device` and returns the shared session's task for it, passing
 * on ownership of all three arguments.
 */
#include "native-core/heart_rate/session.hpp"

#include <utility>

#include "native-core/ble/session.hpp"
#include "native-core/heart_rate/bluetooth.hpp"

namespace heart_rate {
rt::Task<> run_session(std::shared_ptr<HeartRateState> strap, ble::ControlReceiver control,
                       std::shared_ptr<ble::Central> central) {
    return ble::run_session(strap_device(std::move(strap)), std::move(control), std::move(central));
}

}  // namespace heart_rate
