// The walking pad's session: the one long-lived task that owns the pad's
// Bluetooth side (adapter, the peripherals of the last scan, the connection
// and its retries), the shared device session (ble/session.hpp) run with the
// pad's side of it (walking_pad/bluetooth.hpp). The background host creates
// the pad's state and control watch and spawns `run_session` once; the
// session takes commands from the control and answers through the state. It
// ends on Shutdown or when the host drops the control's sender.
//
// Runs on the runtime's workers; writes the state through its short locked
// updates (walking_pad/state.hpp) and holds no lock across a wait.
#pragma once

#include <memory>

#include "native-core/ble/central.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/walking_pad/state.hpp"

namespace walking_pad {

rt::Task<> run_session(std::shared_ptr<WalkingPadState> pad, ble::ControlReceiver control,
                       std::shared_ptr<ble::Central> central);

}  // namespace walking_pad
