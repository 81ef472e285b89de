/*
 * Derives a command's tag from its variant index: `Refresh` gives 1.
 */
#include "native-app/host/ui_command.hpp"

namespace host {

std::uint8_t UiCommand::tag() const {
    return static_cast<std::uint8_t>(value.index());
}

}  // namespace host
