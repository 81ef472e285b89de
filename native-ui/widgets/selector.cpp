/*
 * Draws the trigger button of each selector and the option rows of its list, and passes presses
 * and keys on to the `SelectorOwner`. No choice is stored here: the selected label comes in with
 * the options, while the open kind, focus handles and bounds cells are read from the owner on each
 * render. Handlers capture the kind, and for rows the index, by value, so they do not depend on
 * the option data of the render that made them.
 */
#include "native-ui/widgets/selector.hpp"

#include <fmt/format.h>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace selector {

using native_ui::tint_or_text;
using native_ui::tint_or_text_dim;

std::string_view kind_name(SelectorKind kind) {
    return kind == SelectorKind::Theme ? "Theme" : "Language";
}

std::string_view trigger_id(SelectorKind kind) {
    return kind == SelectorKind::Theme ? "theme-selector" : "language-selector";
}

int trigger_tab_index(SelectorKind kind) {
    // Uses the enum's numeric value: Theme is 0 and gives 70, Language is 1 and gives 70 + 3 = 73.
    // Reordering `SelectorKind` would swap the Tab order.
    return 70 + 3 * static_cast<int>(kind);
}

SelectorState SelectorState::create() {
    SelectorState state;
    // Only the two triggers become tab stops; the list's handle is left as constructed.
    state.theme_focus.tab_stop(true).tab_index(trigger_tab_index(SelectorKind::Theme));
    state.language_focus.tab_stop(true).tab_index(trigger_tab_index(SelectorKind::Language));
    // The cells exist before the first layout, and the triggers are handed these shared cells on
    // each render, so the owner reads positions from the same objects the layout writes.
    state.theme_bounds = std::make_shared<ui::BoundsCell>();
    state.language_bounds = std::make_shared<ui::BoundsCell>();
    return state;
}

ui::Element render_selectors(SelectorOwner& owner, SelectorKind kind, std::string accessible_label,
                             std::span<const SelectorOption> options) {
    // The first selected option wins if several are marked. The text is used twice below: copied
    // as the accessible value first, then moved into the visible label, so that order must stay.
    std::string text;
    for (const SelectorOption& option : options) {
        if (option.selected) {
            text = option.label;
            break;
        }
    }
    const bool dark = owner.dark();
    const std::string id(trigger_id(kind));
    // A reference, not a copy: the focus handle and bounds cell attached below must be the owner's
    // own, which outlast this element.
    SelectorState& state = owner.selector_state();
    // A secondary button of the shared set; its own focus handle keeps the
    // Tab order and lets the root view focus it when the list closes.
    return native_ui::button(id, accessible_label, native_ui::ButtonVariant::Secondary, false,
                             trigger_tab_index(kind), dark)
        .flex_row()
        .justify_between()
        .gap_x(ui::rems(0.5f))
        .min_w(ui::px(128))
        .track_focus(state.trigger_focus(kind))
        .tab_index(trigger_tab_index(kind))
        .record_bounds(state.trigger_bounds(kind))
        // Read as a combo box: its name, then the choice in force.
        .role(ui::Role::ComboBox)
        .accessible_value(text)
        .accessible_selected(owner.open_kind() == kind)
        .on_click(
            ui::listener(owner, [kind](SelectorOwner& o, const ui::ClickEvent&,
                                       ui::EventContext& cx) { o.toggle_selector(kind, cx); }))
        .on_accessible_press(ui::listener(
            owner, [kind](SelectorOwner& o, ui::EventContext& cx) { o.toggle_selector(kind, cx); }))
        .on_key_down(
            ui::listener(owner, [kind](SelectorOwner& o, const ui::KeyDownEvent& e,
                                       ui::EventContext& cx) { o.selector_key_down(kind, e, cx); }))
        .child(ui::div().truncate().child(std::move(text)))
        .child(ui::text(ui::glyph_text(kChevronCodePoint))
                   .set_id(fmt::format("{}-chevron", id))
                   .font_family(std::string(resources::kIconFontFamily))
                   .font_weight(400)
                   .text_size(ui::px(14)));
}

// The row reports its position, not its option, so `index` must count in the same order the owner
// uses to look the choice up. Unlike the trigger, which acts on a click, a row acts as soon as the
// left button goes down.
ui::Element render_options(SelectorOwner& owner, SelectorKind kind, std::size_t index,
                           const SelectorOption& option, bool highlighted, bool dark) {
    auto row =
        ui::div()
            .set_id(fmt::format("selector-{}-{}", kind_name(kind), index))
            .flex()
            .items_center()
            .h(ui::px(30))
            .padding_x(ui::rems(0.5f))
            .rounded(ui::rems(0.375f))
            .text_size(ui::px(12))
            .font_weight(500)
            .cursor(ui::Cursor::Pointer)
            .text_color(highlighted || option.selected ? tint_or_text(dark)
                                                       : ui::theme_color(dark, "text"))
            .role(ui::Role::Option)
            .accessible_label(option.label)
            // The row the arrow keys are on is the list's selection; the
            // choice in force is the trigger's value.
            .accessible_selected(highlighted)
            .hover([dark](ui::Style& s) { s.background = ui::theme_color(dark, "surfaceOverlay"); })
            .on_mouse_down(ui::MouseButton::Left,
                           ui::listener(owner,
                                        [kind, index](SelectorOwner& o, const ui::MouseDownEvent&,
                                                      ui::EventContext& cx) {
                                            o.choose_selector_option(kind, index, cx);
                                            // The choice hands the focus back to
                                            // the trigger; the press must not
                                            // move it to the closing list.
                                            cx.prevent_default();
                                        }))
            .child(option.label);
    // A highlighted row gets fill, border and tinted text; a row that is selected but not
    // highlighted gets the tinted text alone, so the two states can be told apart when the arrow
    // keys move away from the current choice.
    if (highlighted) {
        row.bg(ui::theme_color(dark, "surfaceOverlay"))
            .border(1)
            .border_color(tint_or_text_dim(dark));
    }
    return row;
}

}  // namespace selector
