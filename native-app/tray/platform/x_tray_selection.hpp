// The X system tray selection ("_NET_SYSTEM_TRAY_S<screen>"), which a tray
// host such as trayer owns while it runs and announces with a MANAGER
// message on the root window when it takes it. Looked at through a short
// connection of its own to $DISPLAY, so Qt's is left alone. UI thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct TraySelectionAtoms {
    std::uint32_t manager = 0;    // "MANAGER"
    std::uint32_t selection = 0;  // "_NET_SYSTEM_TRAY_S<n>" of the default screen
};

// The atoms of the default screen's selection; nothing without an X display.
std::optional<TraySelectionAtoms> x_tray_selection_atoms();

// Whether a tray host owns the selection now; false without an X display.
bool x_tray_selection_owned();

}  // namespace platform
