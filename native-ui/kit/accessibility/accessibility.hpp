// What an element tells assistive technology: its role, accessible name,
// value, states, the press and set-value actions, and whether changes of
// its name are announced. The window host exposes every element with a role
// through Qt's accessibility interfaces, so screen readers see the element
// tree. An element without a role but with a label is exposed as a group
// when it holds controls or labelled parts, else as static text; a run of
// text is static text unless a role above it already speaks for it (a
// button's caption) or it repeats its group's name. Other elements are
// passed through (their accessible descendants become their parent's
// children). UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ui {

class EventContext;

enum class Role : std::uint8_t {
    None,
    Application,
    Navigation,
    Main,
    Form,
    Heading,  // with a level
    Label,
    Button,
    Text,
    TextField,
    PasswordInput,
    ListBox,
    Option,
    Status,       // announced politely unless told otherwise
    Alert,        // announced assertively unless told otherwise
    ProgressBar,  // value 0 to 100
    Switch,       // a checkable control
    Image,
    Group,
    ComboBox,  // a button that opens a list of options; its value is the chosen one
};

// How changes of the element's name are announced.
enum class Live : std::uint8_t { Off, Polite, Assertive };

struct Accessibility {
    Role role = Role::None;
    // The accessible name; empty: the element's text content.
    std::string label;
    std::optional<std::string> value;
    std::string placeholder;
    int heading_level = 0;
    std::optional<float> progress;  // 0 to 100
    bool disabled = false;
    bool read_only = false;
    std::optional<bool> checked;  // set: the element is checkable
    // Options of a list box: the one the user is on, which a screen reader
    // hears as focused while the list holds the focus. A combo box: its
    // list is open.
    std::optional<bool> selected;
    std::optional<Live> live;  // unset: by role (status polite, alert assertive)
    std::function<void(EventContext&)> press;
    // A request that carries a text value, or none.
    std::function<void(const std::optional<std::string>& value, EventContext&)> set_value;

    Live live_setting() const {
        if (live)
            return *live;
        if (role == Role::Status)
            return Live::Polite;
        if (role == Role::Alert)
            return Live::Assertive;
        return Live::Off;
    }
};

}  // namespace ui
