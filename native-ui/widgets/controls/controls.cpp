/*
 * Builds styled elements from theme token names, with nothing kept between calls. A command button
 * passes through three layers: button sets the frame, role and interaction looks, text_button adds
 * the visible label, and row_command_button attaches the handlers. The variant's colours come from
 * look, while the quiet text and the default focus ring take theirs from tint_or_text. The
 * remaining builders are independent blocks that return an element for the caller to place or
 * fill.
 */
#include "native-ui/widgets/controls/controls.hpp"

#include <fmt/format.h>

#include <utility>

#include "native-ui/kit/accessibility/accessibility.hpp"

namespace native_ui {
namespace {

// Holds theme token names rather than colours, so one table serves both themes; the dark flag is
// applied only when theme_color resolves a name. The views point at string literals and therefore
// stay valid after look returns.
struct VariantLook {
    std::string_view text;
    std::string_view border;
    std::string_view background;
    std::string_view hovered;
};

VariantLook look(ButtonVariant variant) {
    switch (variant) {
        case ButtonVariant::Primary:
            return {"onTintInk", "tint", "tint", "tint"};
        case ButtonVariant::Secondary:
            return {"text", "border", "backgroundDim", "surfaceOverlay"};
        case ButtonVariant::Quiet:
            // Leaves the switch for the return below it, which also serves a value outside the
            // three enumerators, so the function returns a look for whatever it is given.
            break;
    }
    // The quiet variant's text is the accent, resolved by the caller.
    return {"", "transparent", "transparent", "backgroundDim"};
}

constexpr float kDisabledOpacity = 0.5f;
constexpr float kHoveredPrimaryOpacity = 0.88f;
constexpr float kPressedOpacity = 0.76f;
constexpr float kFocusRingWidth = 2;

// While the focus is visible this replaces the element's own border, so a button goes from its 1
// px border to a 2 px one in the ring colour. The colour is captured by value because the style
// callback runs after this function has returned.
ui::Element ring(ui::Element element, ui::Rgba color) {
    element.focus_visible([color](ui::Style& s) {
        s.border = {kFocusRingWidth, kFocusRingWidth, kFocusRingWidth, kFocusRingWidth};
        s.border_color = color;
    });
    return element;
}

}  // namespace

ui::Rgba tint_or_text(bool dark) {
    return dark ? ui::theme_color(true, "tint") : ui::theme_color(false, "text");
}

ui::Rgba tint_or_text_dim(bool dark) {
    return dark ? ui::theme_color(true, "tint") : ui::theme_color(false, "textDim");
}

void button_hover_style(ui::Style& style, ButtonVariant variant, bool dark) {
    style.background = ui::theme_color(dark, look(variant).hovered);
    // Primary has "tint" both at rest and hovered, so its background does not change under the
    // pointer; the drop in opacity from 1.0 to 0.88 is what shows the hover.
    if (variant == ButtonVariant::Primary)
        style.opacity = kHoveredPrimaryOpacity;
    style.cursor = ui::Cursor::Pointer;
}

void button_active_style(ui::Style& style, ButtonVariant variant, bool dark) {
    // A secondary button is already on "surfaceOverlay" while hovered, and a primary one stays on
    // "tint", so for these two the 0.76 opacity below is what sets pressed apart from hovered. A
    // quiet button also changes background, from "backgroundDim" to "surfaceOverlay".
    style.background =
        ui::theme_color(dark, variant == ButtonVariant::Primary ? "tint" : "surfaceOverlay");
    style.opacity = kPressedOpacity;
}

ui::Element focus_ring(ui::Element element, bool dark) {
    return ring(std::move(element), tint_or_text(dark));
}

ui::Element focus_ring_dim(ui::Element element, bool dark) {
    return ring(std::move(element), tint_or_text_dim(dark));
}

ui::Element focus_ring_text(ui::Element element, bool dark) {
    return ring(std::move(element), ui::theme_color(dark, "text"));
}

ui::Element button(std::string_view id, const std::string& label, ButtonVariant variant,
                   bool disabled, int focus_index, bool dark) {
    const VariantLook colors = look(variant);
    const ui::Rgba ink =
        variant == ButtonVariant::Quiet ? tint_or_text(dark) : ui::theme_color(dark, colors.text);
    ui::Element element = ui::div()
                              .set_id(std::string(id))
                              .role(ui::Role::Button)
                              .accessible_label(label)
                              .accessible_disabled(disabled)
                              .focusable()
                              .tab_stop(true)
                              .tab_index(disabled ? -1 : focus_index)
                              .flex()
                              .items_center()
                              .content(ui::Justify::Center)
                              .justify_center()
                              .h(ui::px(32))
                              .padding_x(ui::rems(0.75f))
                              .rounded(ui::rems(0.5f))
                              .border(1)
                              .border_color(ui::theme_color(dark, colors.border))
                              .bg(ui::theme_color(dark, colors.background))
                              .text_size(ui::px(13))
                              .font_weight(500)
                              .text_color(ink);
    // Returning before the hover, active and focus styles are attached is what keeps a disabled
    // button inert in looks; anything added after this point applies to enabled buttons alone.
    if (disabled)
        return std::move(element).opacity(kDisabledOpacity);
    element.opacity(1.0f)
        .hover([variant, dark](ui::Style& s) { button_hover_style(s, variant, dark); })
        .active([variant, dark](ui::Style& s) { button_active_style(s, variant, dark); });
    return focus_ring(std::move(element), dark);
}

ui::Element text_button(std::string_view id, std::string label, ButtonVariant variant,
                        bool disabled, int focus_index, bool dark) {
    // The label has to be read here, for the accessible name, before the next line moves it into
    // the child; in the other order the button would be named by a moved-from string.
    ui::Element element = button(id, label, variant, disabled, focus_index, dark);
    element.child(std::move(label));
    return element;
}

ui::Element row_command_button(std::string id, std::string label, const CommandCallback& callback,
                               host::UiCommand command, ButtonVariant variant, bool disabled,
                               int focus_index, bool dark) {
    // The same flag goes to both calls: text_button uses it for the dimmed look and the tab index,
    // on_click_send for leaving the handlers out. If they differed, a dimmed button could still
    // send, or a normal-looking one do nothing.
    return on_click_send(text_button(id, std::move(label), variant, disabled, focus_index, dark),
                         callback, std::move(command), disabled);
}

// The zero minimum width lets the block narrow with its parent and wrap, while the 720 px maximum
// stops lines from growing with a wide window.
ui::Element body_text(std::string text, bool dark) {
    return ui::div()
        .w_full()
        .min_w(ui::px(0))
        .max_w(ui::px(720))
        .text_size(ui::rems(0.875f))
        .line_height(ui::px(21))
        .whitespace_normal()
        .text_color(ui::theme_color(dark, "textDim"))
        .child(std::move(text));
}

ui::Element status_text(std::string_view id, std::string text, StatusKind kind, bool dark) {
    // One flag picks the role, the live setting, the mark and both colours, so they cannot
    // disagree. An error gets "!" in "error" with its message in "text"; for information both the
    // "i" and the message use "textDim".
    const bool error = kind == StatusKind::Error;
    // Named by the message alone: the "!" or "i" mark is only drawn.
    std::string label = text;
    return ui::div()
        .set_id(std::string(id))
        .role(error ? ui::Role::Alert : ui::Role::Status)
        .accessible_label(std::move(label))
        .live(error ? ui::Live::Assertive : ui::Live::Polite)
        .w_full()
        .min_w(ui::px(0))
        .max_w(ui::px(720))
        .flex_row()
        .gap(ui::rems(0.5f))
        .text_size(ui::rems(0.875f))
        .line_height(ui::px(20))
        .child(ui::div()
                   .flex_none()
                   .text_color(ui::theme_color(dark, error ? "error" : "textDim"))
                   .child(error ? "!" : "i"))
        .child(ui::div()
                   .flex_1()
                   .min_w(ui::px(0))
                   .whitespace_normal()
                   .text_color(ui::theme_color(dark, error ? "text" : "textDim"))
                   .child(std::move(text)));
}

// The id is derived from the text, so "Name" gives "field-label-Name" and two labels with the same
// text get the same id. It is formatted earlier in the call chain than the move into the child,
// which must remain the last use of the text.
ui::Element field_label(std::string text, bool dark) {
    return ui::div()
        .set_id(fmt::format("field-label-{}", text))
        .role(ui::Role::Label)
        .margin_top(ui::rems(0.75f))
        .margin_bottom(ui::rems(0.5f))
        .text_size(ui::px(12))
        .line_height(ui::px(18))
        .font_weight(600)
        .text_color(ui::theme_color(dark, "text"))
        .child(std::move(text));
}

// As with field_label, equal texts give equal ids, and the text is moved only after the id has
// been formatted from it.
ui::Element section_heading(std::string text) {
    return ui::div()
        .set_id(fmt::format("section-heading-{}", text))
        .role(ui::Role::Heading)
        .heading_level(2)
        .margin_bottom(ui::rems(0.5f))
        .text_size(ui::px(13))
        .line_height(ui::px(18))
        .font_weight(600)
        .child(std::move(text));
}

// The label takes the spare width, which pushes the control to the far end, and it may shrink to
// 70 px before the row has to wrap.
ui::Element settings_row(std::string label, ui::Element control) {
    return ui::div()
        .flex_row()
        .flex_wrap()
        .items_center()
        .justify_between()
        .gap(ui::rems(0.5f))
        .min_h(ui::px(44))
        .padding_y(ui::rems(0.5f))
        .child(ui::div()
                   .flex_1()
                   .min_w(ui::px(70))
                   .text_size(ui::px(13))
                   .font_weight(500)
                   .child(std::move(label)))
        .child(std::move(control));
}

// Returns an empty frame; the caller adds the content as children.
ui::Element card(bool dark) {
    return ui::div()
        .rounded(ui::rems(0.75f))
        .border(1)
        .border_color(ui::theme_color(dark, "separator"))
        .bg(ui::theme_color(dark, "backgroundDim"))
        .padding(ui::rems(0.75f));
}

ui::Element separator(bool dark) {
    return ui::div().w_full().h(ui::px(1)).bg(ui::theme_color(dark, "separator"));
}

ui::Element pill(std::string_view token, bool dark) {
    return ui::div().size(ui::px(8)).rounded(ui::px(9999)).bg(ui::theme_color(dark, token));
}

}  // namespace native_ui
