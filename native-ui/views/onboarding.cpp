/*
 * Builds the whole content of the window during first run, in one of two forms chosen by the root
 * view's introduction flag. With the flag off it is a title bar over a loading message; with it
 * on, a title bar over a scrolling column with the introduction text, any errors and the continue
 * button. Both forms share the same outer frame and title bar helper. The button calls back into
 * the root view, whose pending page then makes the next render show the button as saving.
 */
#include "native-ui/views/onboarding.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/focus.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/controls.hpp"
#include "native-ui/widgets/titlebar.hpp"

namespace onboarding {
namespace {

constexpr int kContinueFocusIndex = 1;

std::string localized(const host::HostViewState& view, std::string_view key) {
    return resources::localize(view.preferences.language, key).for_view();
}

// The 44 px bar with its drag area; the window controls need a window, so a
// surface drawn without one gets the bar alone.
ui::Element title_bar(native_ui::NativeUi& root, ui::RenderContext& cx, std::string bar_id,
                      std::string drag_id) {
    // The ids are moved in this branch or in the fallback below, never in both, because this
    // branch returns at once. Code added between the two must not use the ids after the move.
    if (ui::Window* window = cx.window())
        return titlebar::render_drag_area(root, std::move(bar_id), std::move(drag_id), *window);
    return ui::div()
        .set_id(std::move(bar_id))
        .flex()
        .w_full()
        .h(ui::px(44))
        .flex_none()
        .bg(ui::theme_color(root.dark(), "background"))
        .child(ui::div().set_id(std::move(drag_id)).flex_1().h_full().window_drag_area());
}

// The frame shared by the loading message and the introduction: it fills the window, stacks its
// children from the top and sets the base colors that they are drawn on.
ui::Element screen(bool dark) {
    return ui::div()
        .size_full()
        .flex_col()
        .bg(ui::theme_color(dark, "background"))
        .text_color(ui::theme_color(dark, "text"));
}

// Copies the text for the accessible label before moving it into the visible element, so both
// carry the same words.
ui::Element described(std::string_view id, std::string text, bool dark) {
    std::string label = text;
    return native_ui::body_text(std::move(text), dark)
        .set_id(std::string(id))
        .accessible_label(std::move(label));
}

// Children appear in the order they are added: the introduction text, the phone note, up to two
// error lines, and the button at the end. An error therefore pushes the button down rather than
// covering anything.
ui::Element content(native_ui::NativeUi& root, bool dark) {
    const host::HostViewState& view = root.state();

    ui::Element intro =
        ui::div()
            .padding_top(ui::rems(0.75f))
            .flex_col()
            .gap(ui::rems(0.75f))
            .child(ui::div()
                       .set_id("introduction-brand-mark")
                       .size(ui::px(52))
                       .flex()
                       .items_center()
                       .justify_center()
                       .rounded(ui::rems(0.75f))
                       .bg(ui::theme_color(dark, "backgroundDim"))
                       .child(ui::div()
                                  .font_family(std::string(resources::kIconFontFamily))
                                  .text_size(ui::px(28))
                                  .font_weight(400)
                                  .text_color(native_ui::tint_or_text(dark))
                                  .child(std::string(resources::icon_glyph("now")))))
            .child(ui::div()
                       .set_id("introduction-heading")
                       .role(ui::Role::Heading)
                       .heading_level(1)
                       .text_size(ui::px(24))
                       .line_height(ui::px(30))
                       .font_weight(600)
                       .child(localized(view, "native.onboardingTrackingTitle")))
            .child(described("introduction-description",
                             localized(view, "native.onboardingTrackingBody"), dark))
            .child(
                described("introduction-free-note", localized(view, "onboarding.freeLine"), dark));

    // Used first as the accessible label of the box and then moved into its body text, so the
    // label call has to stay ahead of the move.
    std::string phone_note = localized(view, "native.onboardingPhoneNote");
    ui::Element phone = ui::div()
                            .set_id("introduction-phone-note")
                            .accessible_label(phone_note)
                            .padding(ui::rems(0.75f))
                            .rounded(ui::rems(0.5f))
                            .border(1)
                            .border_color(ui::theme_color(dark, "separator"))
                            .bg(ui::theme_color(dark, "backgroundDim"))
                            .child(native_ui::body_text(std::move(phone_note), dark));

    // Full width with a 480 px limit: in a 400 px window the column takes all 400, in a 1000 px
    // window it stops at 480 and the scroll area centers it.
    ui::Element column =
        ui::div()
            .set_id("introduction")
            .role(ui::Role::Group)
            .accessible_label(localized(view, "native.onboardingWelcome"))
            .w_full()
            .max_w(ui::px(480))
            .padding_top(ui::px(0))
            .padding_right(ui::rems(1.25f))
            .padding_bottom(ui::rems(1.25f))
            .padding_left(ui::rems(1.25f))
            .flex_col()
            .gap(ui::rems(1.25f))
            .child(ui::div().font_family("Bebas Neue").text_size(ui::px(20)).child("WALKORA"))
            .child(std::move(intro))
            .child(std::move(phone));

    // Both errors can stand at once: the tracker's first, then the save's.
    if (view.recognition_status &&
        view.recognition_status->code == host::TrackingStatus::StorageError) {
        // Reached only when a status report has arrived, since the condition tests for the report
        // before reading its code. Until then the tracker adds no error to the introduction.
        column.child(native_ui::status_text("introduction-tracking-error",
                                            localized(view, "native.storageAttention"),
                                            native_ui::StatusKind::Error, dark));
    }
    // A failed save adds this line but does not touch the button. Whether the button can be
    // pressed depends on the pending page alone, so once no page is pending the user can try again
    // with the error still in view.
    if (std::holds_alternative<host::OnboardingFailed>(view.preferences.onboarding)) {
        column.child(native_ui::status_text("introduction-save-error",
                                            localized(view, "native.onboardingSaveFailed"),
                                            native_ui::StatusKind::Error, dark));
    }

    // While the completion is being saved the button only says so.
    const bool saving = root.page_after_introduction().has_value();
    // The same flag picks the label and disables the button, so the saving text never stands on a
    // button that looks ready.
    ui::Element next =
        native_ui::text_button(
            "introduction-continue",
            localized(view, saving ? "native.savingGameCorrection" : "native.onboardingStart"),
            native_ui::ButtonVariant::Primary, saving, kContinueFocusIndex, dark)
            .h(ui::px(44));
    // The handler is attached only when no save is pending, so a second press during the save
    // cannot call finish_introduction() again. The element is moved through on_press and has to be
    // assigned back.
    if (!saving) {
        next = native_ui::on_press(std::move(next), root,
                                   [](native_ui::NativeUi& r) { r.finish_introduction(); });
    }
    column.child(std::move(next));
    return column;
}

}  // namespace

// Reads the flag and the state anew on each call, so moving from the loading message to the
// introduction takes nothing more than another render.
ui::Element render_introduction(native_ui::NativeUi& root, ui::RenderContext& cx) {
    const bool dark = root.field_dark();
    const host::HostViewState& view = root.state();

    // The loading form has nothing to scroll or to act on, so it leaves out the key context, the
    // Tab actions and the root's scroll position that the introduction sets up below. Its element
    // ids differ from the introduction's as well.
    if (!root.introduction_open()) {
        return screen(dark)
            .child(title_bar(root, cx, "opening-titlebar", "opening-drag-area"))
            .child(ui::div()
                       .padding_left(ui::rems(1.5f))
                       .padding_right(ui::rems(1.5f))
                       .padding_bottom(ui::rems(1.5f))
                       .child(native_ui::status_text("opening-introduction",
                                                     localized(view, "native.onboardingLoading"),
                                                     native_ui::StatusKind::Information, dark)));
    }

    // The root's own element is not drawn here, so this screen takes over
    // its key context and Tab handling, on its outermost element: with
    // nothing focused yet (the screen's first showing) Tab reaches only
    // that one. The main column and this screen never show together: they
    // share the root's scroll position.
    ui::Element scroll = ui::div()
                             .set_id("introduction-scroll")
                             .w_full()
                             .flex_1()
                             .min_h(ui::px(0))
                             .overflow_y_scroll()
                             .track_scroll(root.scroll())
                             .flex_col()
                             .items_center()
                             .bg(ui::theme_color(dark, "background"))
                             .text_color(ui::theme_color(dark, "text"))
                             .font_family(".SystemUIFont")
                             .child(content(root, dark));
    // The title bar is a sibling of the scroll area, not a child, so it stays in place while the
    // column moves. The scroll area takes the remaining height, and its minimum height of zero
    // lets it be shorter than its content, which is what makes it scroll instead of growing past
    // the window.
    return screen(dark)
        .key_context("WalkoraNativeUi")
        .on_action(walkora_native_ui::FocusNext::kName,
                   ui::listener(root, [](native_ui::NativeUi& r, const ui::Action&,
                                         ui::EventContext& ecx) { r.focus_next(ecx); }))
        .on_action(walkora_native_ui::FocusPrevious::kName,
                   ui::listener(root, [](native_ui::NativeUi& r, const ui::Action&,
                                         ui::EventContext& ecx) { r.focus_previous(ecx); }))
        .child(title_bar(root, cx, "introduction-titlebar", "introduction-drag-area"))
        .child(std::move(scroll));
}

}  // namespace onboarding
