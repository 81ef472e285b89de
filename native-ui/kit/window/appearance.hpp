// The appearance windows draw in: the system's (from the platform source)
// unless the application overrides it. Windows follow changes; views read
// the result through RenderContext::dark and the window. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "native-ui/kit/tree/subscription.hpp"

namespace ui {

namespace platform {
class AppearanceSource;
}

// The system appearance as the source reports it.
bool system_dark();
// The appearance in force: the override when set, else the system's.
bool appearance_dark();
// Forces dark (true) or light (false); nothing follows the system again.
void set_appearance_override(std::optional<bool> dark);
std::optional<bool> appearance_override();
// Called whenever the appearance in force changes.
Subscription on_appearance_change(std::function<void(bool dark)> observer);
// Called whenever the system appearance changes, also while an override
// holds (a view that offers "follow the system" keeps its choice current).
Subscription on_system_appearance_change(std::function<void(bool dark)> observer);
// Replaces the platform source (the portal, made on first use).
void set_appearance_source(std::shared_ptr<platform::AppearanceSource> source);

// Application-wide reduced motion: while set, views that animate draw their
// final state at once. Off until the system motion listener sets it; a
// change redraws every window, setting the same value does nothing.
bool reduced_motion();
void set_reduced_motion(bool reduced);
// Called whenever reduced motion changes.
Subscription on_reduced_motion_change(std::function<void(bool reduced)> observer);

}  // namespace ui
