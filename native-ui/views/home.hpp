// The home panel of the overview page for a signed-in account in a window
// too small for the stage: whether a game is tracked now and for how long,
// what the tracker does when none is, and what the heart-rate sensor and the
// walking pad report. A pure function of the root view's state, rebuilt on
// every render; only the embedded session clock redraws by itself. UI
// thread only.
#pragma once

#include <cstdint>
#include <string>

#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/root_view/root_view.hpp"

namespace home {

enum class HeadlineKind : std::uint8_t {
    Session = 0,
    Paused = 1,
    Ready = 2,
    NotIdentified = 3,
    Connecting = 4,
    StorageAttention = 5,
};

// The headline and its kind: the session's title while a session runs
// (never localized); otherwise the tracker's state in `view`'s language.
// A status the window does not know reads as the tracker getting ready.
struct Headline {
    HeadlineKind kind = HeadlineKind::Connecting;
    std::string text;
};
Headline headline(const host::HostViewState& view);

// Builds the panel; the root render places it in the main scroll area.
ui::Element render_home(native_ui::NativeUi& root, ui::RenderContext& cx);

}  // namespace home
