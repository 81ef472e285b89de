// The walking pad's session: the one long-lived task that owns the pad's
// Bluetooth side (adapter, the peripherals of the last scan, the connection
// and its retries). The background host creates the pad's state and control
// watch and spawns `run_session` once; the session takes commands from the
// control and answers through the state. It ends on Shutdown or when the
// host drops the control's sender.
//
// Runs on the runtime's workers; writes the state through its short locked
// updates (walking_pad/state.hpp) and holds no lock across a wait.
#pragma once

#include <cstdint>
#include <memory>

#include "native-core/platform/ble_central.hpp"
#include "native-core/walking_pad/control.hpp"
#include "native-core/walking_pad/state.hpp"

namespace walking_pad {

rt::Task<> run_session(std::shared_ptr<WalkingPadState> pad, ControlReceiver control,
                       std::shared_ptr<ble::Central> central);

// The Connect command's attempts on a peripheral of the last scan: up to
// four, with 2, 4 and 6 seconds of back-off, each ended by a disconnect;
// after the fourth the pad shows (Error, the last attempt's code).
rt::Task<> connect_with_retries(ble::PeripheralHandle peripheral,
                                std::shared_ptr<WalkingPadState> pad, std::uint64_t generation,
                                ControlReceiver control);

}  // namespace walking_pad
