#include "native-core/walking_pad/session.hpp"

#include <utility>

#include "native-core/ble/session.hpp"
#include "native-core/walking_pad/bluetooth.hpp"
#include "native-core/walking_pad/simulation.hpp"

namespace walking_pad {
namespace {

// Every program that can run a pad session shows the pad in its
// offline preview.
[[maybe_unused]] const bool kPadInPreview = ble::Simulation::show_in_preview(&preview_pad);

}  // namespace

rt::Task<> run_session(std::shared_ptr<WalkingPadState> pad, ControlReceiver control,
                       std::shared_ptr<ble::Central> central) {
    return ble::run_session(pad_device(std::move(pad)), std::move(control), std::move(central));
}

}  // namespace walking_pad
