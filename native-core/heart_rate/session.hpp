// The heart-rate strap's session: the one long-lived task that owns the
// strap's Bluetooth side (adapter, the peripherals of the last scan, the
// connection and its retries), the shared device session
// (ble/session.hpp) run with the strap's side of it
// (heart_rate/bluetooth.hpp). The background host creates the strap's state
// and control watch and spawns `run_session` once; the session takes
// commands from the control and answers through the state. It ends on
// Shutdown or when the host drops the control's sender.
//
// Runs on the runtime's workers; writes the state through its short locked
// updates (heart_rate/state.hpp) and holds no lock across a wait.
#pragma once

#include <memory>

#include "native-core/ble/central.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/heart_rate/state.hpp"

namespace heart_rate {

rt::Task<> run_session(std::shared_ptr<HeartRateState> strap, ble::ControlReceiver control,
                       std::shared_ptr<ble::Central> central);

}  // namespace heart_rate
