#include "native-core/ble/control.hpp"

namespace ble {

bool control_moved_on(const ControlReceiver& control, std::uint64_t generation) {
    return control.peek().generation != generation || control.is_closed();
}

rt::Task<> wait_for_control_change(ControlReceiver& control, std::uint64_t generation) {
    while (!control_moved_on(control, generation)) {
        // False: the sender went, which the next check sees.
        co_await control.changed();
    }
}

}  // namespace ble
