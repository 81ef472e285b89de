// Whether the display a process was given answers: the X server named by
// DISPLAY, or a Wayland compositor's socket. Asked once on the main thread
// during start-up, before anything is created.
#pragma once

#include <string>

namespace platform {

// True when an X server accepts a connection at `display` (closed at once).
bool x11_display_reachable(const std::string& display);

// True when a Wayland compositor listens at `name`: an absolute socket path,
// or a name inside `runtime_folder`.
bool wayland_display_reachable(const std::string& name, const std::string& runtime_folder);

}  // namespace platform
