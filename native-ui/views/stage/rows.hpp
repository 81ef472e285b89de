// The rows of the overview stage's rail: one standings row (rank, portrait,
// name with crest and secondary line, and the player's minutes or steps)
// and one recent-session row (icon or initial, title, date and time, length
// and the walking-pad steps recorded for it).
//
// Built from the view state's records and the pictures the root view has
// already decoded; a row never starts a load, and a missing picture falls
// back to the portrait's letter, no crest, or the title's initial. UI
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace native_ui {
class NativeUi;
}

namespace stage {

// What a standings row shows as its value: the grouped number and its unit
// ("min" on the minutes board, nothing on the steps board). Validated
// minutes round half away from zero; negative and not-a-number minutes
// show 0 and minutes past the 64-bit range the largest count.
struct StandingValue {
    std::string value;
    std::string unit;
};
StandingValue standing_value(const host::StandingsRow& row, bool steps_board,
                             resources::Language language);

// Element "stage-standing-<player key>".
ui::Element render_standings_row(const native_ui::NativeUi& view, const host::StandingsRow& row,
                                 bool steps_board);

// The walking-pad steps recorded for a session, as the row says them:
// "1 step · Awaiting sync"; nothing when no steps are known for it.
std::optional<std::string> session_steps_text(const host::HostViewState& view,
                                              const std::string& session_key);

// Element "stage-session-<session key>".
ui::Element render_session_row(const native_ui::NativeUi& view, const host::PlaytimeRow& row);

}  // namespace stage
