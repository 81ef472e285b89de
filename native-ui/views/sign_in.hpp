// The sign-in panel: the provider buttons (Riot, Google, Apple), the
// e-mailed six-digit code, and while a browser sign-in is pending the field
// for the code the browser page shows. It is shown on the overview while
// the window is not signed in and on the settings page while there is no
// profile. It keeps no state: every render reads the held view state, the
// page, the appearance and the three sign-in fields of the root view, and
// its buttons call the root view's field handlers (only the provider
// buttons send their command themselves). The code field of a step that has
// just come up takes focus the first time the panel shows it.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native-core/auth/oauth/oauth.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/widgets/controls/commands.hpp"

namespace native_ui {

// What the panel shows and enables for one render, from the held view
// state, the page and the three fields' texts. Its palette is the root
// view's (`NativeUi::field_dark`).
struct SignInPlan {
    int heading_level = 1;
    bool riot = false;
    bool google = false;
    bool apple = false;
    bool providers = false;     // the group and the browser note
    bool separator = false;     // "or use email" between providers and e-mail
    bool email_part = false;    // e-mail field (and the code part in phase 3)
    bool send_code = false;     // the "→" button
    bool code_part = false;     // phase 3: code-sent text, code field, verify, resend
    bool browser_part = false;  // phase 4
    bool cancel = false;        // phase 3 or 4
    bool unavailable = false;   // no method and no request in flight
    bool email_ready = false;
    bool code_ready = false;
    bool browser_code_ready = false;
};
SignInPlan plan_sign_in(const host::HostViewState& view, Page page, std::string_view email,
                        std::string_view code, std::string_view browser_code);

// A branded provider button: logo, label and a spacer that balances the
// logo; "riot-sign-in" and the like. Disabled it is drawn at opacity 0.62,
// leaves the tab order and has no listeners.
ui::Element provider_sign_in_button(std::string id, std::string label, oauth::Provider kind,
                                    bool style_dark, const CommandCallback& on_command,
                                    host::UiCommand command, bool disabled, int focus_index,
                                    bool dark);

// Builds the panel from the root view's held state and its text fields.
ui::Element render_sign_in(NativeUi& root, ui::RenderContext& cx);

}  // namespace native_ui
