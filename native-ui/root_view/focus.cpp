/*
 * Opens, drives and closes the floating list of the theme and language selectors, and connects
 * buttons to root view handlers. open_selector_ is the whole state of the list, its kind and
 * highlighted row; render_option_list draws from it. selector_key_down takes keys for a selector
 * by its kind, and open_selector_key_down, bound to the list itself, moves the highlight, chooses
 * or closes. close_list_into_trigger joins closing with a focus change, so that the focus does not
 * stay on a list that is gone. A choice ends in choose_selector_option, which sends a command if
 * the value differs.
 */
#include "native-ui/root_view/focus.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/widgets/controls/commands.hpp"

namespace native_ui {
namespace {

using selector::SelectorKind;

// One size serves both selectors; the wrap-around and the clamping below count on it.
constexpr std::uint8_t kOptionCount = 3;
constexpr std::uint8_t kLastOption = kOptionCount - 1;

// The list goes this far below its trigger.
constexpr float kListGap = 4;

// The open list's title and options, as locale keys.
struct ListKeys {
    std::string_view title;
    std::array<std::string_view, kOptionCount> options;
};

// The row order has to agree with selector::kThemeOptions and selector::kLanguageOptions: a row
// number picks its label here and its value there.
ListKeys list_keys(SelectorKind kind) {
    if (kind == SelectorKind::Theme)
        return {"desktop.theme", {"native.system", "desktop.light", "desktop.dark"}};
    return {
        "settings.languageSectionTitle",
        {"settings.languageEnglish", "settings.languagePortuguese", "settings.languageVietnamese"}};
}

// The event is the selector's alone: no binding acts on it and no other
// listener sees it.
void consume(ui::EventContext& cx) {
    cx.stop_propagation();
    cx.prevent_default();
}

}  // namespace

ui::Element on_press(ui::Element element, NativeUi& root, std::function<void(NativeUi&)> handler) {
    element.on_click(ui::listener(
        root, [handler](NativeUi& r, const ui::ClickEvent&, ui::EventContext&) { handler(r); }));
    element.on_action<walkora_native_ui::Activate>(
        [press = ui::listener(root, [handler](NativeUi& r) { handler(r); })](
            const walkora_native_ui::Activate&, ui::EventContext&) { press(); });
    element.on_accessible_press(
        ui::listener(root, [handler](NativeUi& r, ui::EventContext&) { handler(r); }));
    return element;
}

std::optional<SelectorKind> NativeUi::open_kind() const {
    if (!open_selector_)
        return std::nullopt;
    return open_selector_->kind;
}

std::uint8_t NativeUi::selector_choice(SelectorKind kind) const {
    const host::Preferences& preferences = view_.preferences;
    return kind == SelectorKind::Theme
               ? selector::option_row(selector::kThemeOptions, preferences.theme)
               : selector::option_row(selector::kLanguageOptions, preferences.language);
}

void NativeUi::open_list(SelectorKind kind, ui::EventContext& cx) {
    // The highlight starts at the held preference, and the clamp keeps it a valid row whatever
    // option_row returns. The assignment also replaces the other selector's list if that one was
    // open.
    open_selector_ = OpenSelector{kind, std::min(selector_choice(kind), kLastOption)};
    cx.focus(selectors_.list_focus);
    redraw();
}

void NativeUi::close_list_into_trigger(SelectorKind kind, ui::EventContext& cx) {
    close_selector();
    cx.focus(selectors_.trigger_focus(kind));
    redraw();
}

void NativeUi::move_focus(bool forward, ui::EventContext& cx) {
    // The exchange empties open_selector_ but keeps its kind, so the trigger can take the focus
    // first. The step below then starts from the trigger and lands on its neighbour.
    if (const std::optional<OpenSelector> open = std::exchange(open_selector_, std::nullopt))
        close_list_into_trigger(open->kind, cx);
    if (forward)
        cx.focus_next();
    else
        cx.focus_previous();
}

void NativeUi::focus_next(ui::EventContext& cx) {
    move_focus(true, cx);
}

void NativeUi::focus_previous(ui::EventContext& cx) {
    move_focus(false, cx);
}

void NativeUi::close_option_list(ui::EventContext& cx) {
    if (!open_selector_)
        return;
    // The focus the list held goes back to its trigger, not to nothing; a
    // control under the press then takes it, as a press on it does.
    if (cx.is_focused(selectors_.list_focus)) {
        close_list_into_trigger(open_selector_->kind, cx);
        return;
    }
    close_selector();
    redraw();
}

// An empty optional compares unequal to any kind, so a closed list opens, and so does this one
// while the other selector's list is open. Closing here leaves the focus where it is.
void NativeUi::toggle_selector(SelectorKind kind, ui::EventContext& cx) {
    if (open_kind() == kind) {
        close_selector();
        redraw();
        return;
    }
    open_list(kind, cx);
}

void NativeUi::selector_key_down(SelectorKind kind, const ui::KeyDownEvent& event,
                                 ui::EventContext& cx) {
    const std::string& key = event.keystroke.key;
    // The key names handled below run from "up" (2 letters) to "escape" (6), so typed single
    // characters leave here.
    if (key.size() < 2 || key.size() > 6)
        return;
    if (key == "up" || key == "down" || key == "home" || key == "end") {
        // The key that opens the list also acts on it: with row 0 in force, "down" opens the list
        // and highlights row 1.
        if (open_kind() != kind)
            open_list(kind, cx);
        open_selector_key_down(event, cx);
        consume(cx);
    } else if (key == "enter" || key == "space") {
        toggle_selector(kind, cx);
        consume(cx);
    } else if (key == "escape" && open_selector_) {
        close_list_into_trigger(kind, cx);
        consume(cx);
    }
}

void NativeUi::open_selector_key_down(const ui::KeyDownEvent& event, ui::EventContext& cx) {
    if (!open_selector_)
        return;
    const std::string& key = event.keystroke.key;
    // kind is a copy because closing resets open_selector_; highlighted is a reference into it and
    // must not be read after a close.
    const SelectorKind kind = open_selector_->kind;
    std::uint8_t& highlighted = open_selector_->highlighted;
    if (key == "up") {
        // Adding kOptionCount before subtracting keeps the sum from going below zero: from row 0
        // it is (0 + 3 - 1) % 3 = 2.
        highlighted = static_cast<std::uint8_t>((highlighted + kOptionCount - 1) % kOptionCount);
        redraw();
    } else if (key == "down") {
        highlighted = static_cast<std::uint8_t>((highlighted + 1) % kOptionCount);
        redraw();
    } else if (key == "home") {
        highlighted = 0;
        redraw();
    } else if (key == "end") {
        highlighted = kLastOption;
        redraw();
    } else if (key == "enter" || key == "space") {
        choose_selector_option(kind, highlighted, cx);
    } else if (key == "escape") {
        close_list_into_trigger(kind, cx);
    } else if (key == "tab") {
        close_list_into_trigger(kind, cx);
        if (event.keystroke.modifiers.shift)
            cx.focus_previous();
        else
            cx.focus_next();
    } else {
        return;
    }
    consume(cx);
}

void NativeUi::choose_theme(host::Theme choice) {
    // The new number must exceed both the last one used here and the record's: with 4 and 7 it
    // becomes 8. At the largest value the choice is dropped, because adding one would wrap to 0.
    const std::uint64_t highest = std::max(theme_sequence_, view_.preferences.theme_sequence);
    if (highest == std::numeric_limits<std::uint64_t>::max())
        return;
    const std::uint64_t sequence = highest + 1;
    theme_sequence_ = sequence;
    set_appearance(choice);
    bool dark = choice == host::Theme::Dark;
    if (choice == host::Theme::System) {
        // set_appearance has already removed the override by the time the appearance is read here.
        dark = ui::appearance_dark();
        system_dark_ = dark;
    }
    // The choice shows at once, before the host answers. The pending entry lets apply_state hold
    // on to it against records whose sequence is still lower.
    pending_theme_ = PendingTheme{sequence, choice, dark};
    view_.preferences.theme = choice;
    view_.preferences.explicit_dark = dark;
    on_command_->dispatch(host::UiCommand::SetTheme{choice, sequence});
    redraw();
}

void NativeUi::choose_selector_option(SelectorKind kind, std::size_t index, ui::EventContext& cx) {
    const auto row = static_cast<std::uint8_t>(std::min<std::size_t>(index, kLastOption));
    // Choosing the row already in force sends nothing and just closes the list. A theme is applied
    // to view_ straight away, whereas a language is only sent and view_ waits for a record that
    // carries it.
    if (row != selector_choice(kind)) {
        if (kind == SelectorKind::Language)
            on_command_->dispatch(host::UiCommand::SetLanguage{selector::kLanguageOptions[row]});
        else
            choose_theme(selector::kThemeOptions[row]);
    }
    close_list_into_trigger(kind, cx);
}

std::vector<ui::Element> NativeUi::collect_selector_options(std::span<const std::string> labels,
                                                            SelectorKind kind, std::uint8_t current,
                                                            std::uint8_t highlighted, bool dark) {
    std::vector<ui::Element> rows;
    rows.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Chosen and highlighted are separate marks; one row can carry both, as it does right
        // after opening.
        const selector::SelectorOption option{labels[i], i == current};
        rows.push_back(selector::render_options(*this, kind, i, option, i == highlighted, dark));
    }
    return rows;
}

std::vector<ui::Element> render_option_list(NativeUi& root, bool dark) {
    std::vector<ui::Element> out;
    const std::optional<OpenSelector> open = root.open_selector();
    if (!open)
        return out;
    const SelectorKind kind = open->kind;
    const resources::Language language = root.state().preferences.language;
    const ListKeys keys = list_keys(kind);
    std::vector<std::string> labels;
    for (const std::string_view key : keys.options)
        labels.push_back(resources::localize(language, key).for_view());
    const host::Preferences& preferences = root.state().preferences;
    const std::uint8_t current =
        kind == SelectorKind::Theme
            ? selector::option_row(selector::kThemeOptions, preferences.theme)
            : selector::option_row(selector::kLanguageOptions, preferences.language);
    // The two callbacks below share this cell and read it when they run, so they use the bounds it
    // holds then, and it lives as long as they do.
    std::shared_ptr<ui::BoundsCell> trigger = root.selectors().trigger_bounds(kind);

    ui::Element list =
        ui::div()
            .set_id("preference-options")
            .role(ui::Role::ListBox)
            .accessible_label(resources::localize(language, keys.title).for_view())
            .track_focus(root.selectors().list_focus)
            .flex_col()
            .padding(ui::rems(0.25f))
            .rounded(ui::rems(0.5f))
            .border(1)
            .border_color(ui::theme_color(dark, "border"))
            .bg(ui::theme_color(dark, "backgroundDim"))
            .on_mouse_down_out(ui::listener(
                root,
                [trigger](NativeUi& r, const ui::MouseDownEvent& e, ui::EventContext& cx) {
                    // The trigger's own click opens or closes the list.
                    if (trigger->bounds && trigger->bounds->contains(e.position))
                        return;
                    r.close_option_list(cx);
                }))
            .on_key_down(ui::listener(root, &NativeUi::open_selector_key_down))
            .add_children(
                root.collect_selector_options(labels, kind, current, open->highlighted, dark));
    out.push_back(ui::anchored(
        [trigger]() -> std::optional<ui::AnchorPlacement> {
            if (!trigger->bounds)
                return std::nullopt;
            const ui::Rect& b = *trigger->bounds;
            // A trigger at (20, 100), 200 wide and 32 high, puts the list at (20, 136) with a
            // width of 200.
            return ui::AnchorPlacement{{b.x, b.y + b.height + kListGap}, b.width};
        },
        std::move(list)));
    return out;
}

}  // namespace native_ui
