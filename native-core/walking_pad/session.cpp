/*
 * Wraps the pad's state in its device adapter and hands it to the shared session with the control
 * and the central.
 */
#include "native-core/walking_pad/session.hpp"

#include <utility>

#include "native-core/ble/session.hpp"
#include "native-core/walking_pad/bluetooth.hpp"

namespace walking_pad {
rt::Task<> run_session(std::shared_ptr<WalkingPadState> pad, ble::ControlReceiver control,
                       std::shared_ptr<ble::Central> central) {
    return ble::run_session(pad_device(std::move(pad)), std::move(control), std::move(central));
}

}  // namespace walking_pad
