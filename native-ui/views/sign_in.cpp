/*
 * Builds the sign-in form in two passes. plan_sign_in reduces the account state, the page and the
 * typed texts to a set of flags without touching any element, and render_sign_in then adds one
 * block to the form per flag, from top to bottom. A provider button carries a ready-made command
 * for the command callback, while the other buttons call a method of the root view when pressed.
 * The request to focus a new step's field is held by the root view and used up here during a
 * render, so rendering is not free of side effects.
 */
#include "native-ui/views/sign_in.hpp"

#include <utility>

#include "native-core/base/text.hpp"
#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/field_handlers.hpp"
#include "native-ui/root_view/focus.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace native_ui {
namespace {

// Tab positions rise in the order the buttons are drawn: providers, send, verify, resend, redeem.
// A button inserted between two others needs a number between theirs, or keyboard order and visual
// order part. The text fields get no index from this code.
constexpr int kRiotFocus = 60;
constexpr int kGoogleFocus = 61;
constexpr int kAppleFocus = 62;
constexpr int kSendCodeFocus = 65;
constexpr int kVerifyFocus = 66;
constexpr int kResendFocus = 67;
constexpr int kRedeemFocus = 68;

constexpr float kDisabledProviderOpacity = 0.62f;

struct ProviderLook {
    ui::Rgba background;
    ui::Rgba hover;
    ui::Rgba text;
    ui::Rgba border;
    // Not owned: it points into the logo set that provider_look loaded, so a look must not outlive
    // that set.
    const std::string* logo;
    int weight;
    float size;
};

// Picks colours, logo, font weight and label size for one provider. style_dark chooses between the
// dark and light variants of the Google and Apple styles, while the Riot look ignores it and takes
// theme colours for `dark`.
ProviderLook provider_look(oauth::Provider kind, bool style_dark, bool dark) {
    const resources::AuthProviderLogos& logos = resources::load_auth_provider_logos();
    // The logo comes in by reference and its address is kept, so pass a string that lives in
    // `logos`; the address of a temporary would dangle once the lambda returns.
    const auto from = [](const resources::AuthProviderStyle& style, const std::string& logo,
                         int weight, float size) {
        return ProviderLook{style.background, style.hover, style.text, style.border, &logo,
                            weight,           size};
    };
    switch (kind) {
        case oauth::Provider::riot:
            // Leaves the switch for the theme-coloured look below it, which also gives the
            // function a return value on every path.
            break;
        case oauth::Provider::google:
            return from(style_dark ? logos.google_dark : logos.google_light, logos.google, 500, 14);
        case oauth::Provider::apple:
            // Apple swaps the logo together with the style, the black one with the dark style and
            // the white one with the light style. Google keeps one logo for both.
            return from(style_dark ? logos.apple_dark : logos.apple_light,
                        style_dark ? logos.apple_black : logos.apple_white, 500, 15);
    }
    // Used for background and border alike, so the button has the same one pixel border as the
    // others and keeps their size without showing an outline.
    const ui::Rgba red = ui::theme_color(dark, "riotRed");
    return ProviderLook{red,
                        ui::theme_color(dark, "riotRedPressed"),
                        ui::theme_color(dark, "onTint"),
                        red,
                        &logos.riot_white,
                        600,
                        15};
}

std::string sign_in_text(resources::Language language, std::string_view key) {
    return resources::localize(language, key).for_view();
}

// A block of the form with a top margin of `rem` rem.
ui::Element block(float rem) {
    return ui::div().w_full().margin_top(ui::rems(rem));
}

// shared_from_this needs a field that a shared_ptr already owns; a field on the stack or held by
// value cannot be shown this way.
ui::Element field_view(input::TextField& field) {
    return ui::view(field.shared_from_this());
}

// The root view's handler on a button, only while the button is enabled.
ui::Element when_enabled(ui::Element button, NativeUi& root, bool enabled,
                         std::function<void(NativeUi&)> handler) {
    // This only decides whether the handler is attached. The disabled look is passed to
    // text_button separately, so callers feed both from the same plan flag; otherwise a button
    // could look active and do nothing.
    return enabled ? on_press(std::move(button), root, std::move(handler)) : button;
}

// Hands over a copy of the text, so the argument stays valid even if the field is changed while
// the code is being redeemed.
void redeem_from_field(NativeUi& root) {
    const std::string text(root.browser_code_field().text());
    root.redeem_browser_code(text);
}

// The field of a sign-in step that just came up takes focus (and is
// brought into view) the first time it is shown enabled: the pointer that
// asked for the code left focus on a button that is gone now, and the code
// the user types next must not go nowhere.
void focus_new_step(NativeUi& root, input::TextField& field, ui::RenderContext& cx) {
    // A disabled field leaves the request standing, so a later render that finds the field enabled
    // can still honour it.
    if (!root.sign_in_focus_requested() || field.disabled())
        return;
    // Cleared before focusing so that the request works once. Left set, each further render would
    // pull focus back into the field, away from a button the user has tabbed to.
    root.set_sign_in_focus_requested(false);
    cx.focus(field.focus_handle());
}

}  // namespace

// Works from its arguments alone, so the rules for what is shown can be checked without a window.
// A flag not assigned here keeps the default from the struct.
SignInPlan plan_sign_in(const host::HostViewState& view, Page page, std::string_view email,
                        std::string_view code, std::string_view browser_code) {
    const host::AccountPanel& account = view.account;
    const host::AccountPhase phase = account.phase;
    SignInPlan plan;
    // The settings page gets level 2 whatever the account state. Elsewhere the level depends on
    // the profile: none keeps the default of 1, and with one the phases Authenticated, Error and
    // OfflinePreview give 2 and the others 1.
    if (page == Page::Settings) {
        plan.heading_level = 2;
    } else if (account.profile) {
        plan.heading_level =
            (phase == host::AccountPhase::Authenticated || phase == host::AccountPhase::Error ||
             phase == host::AccountPhase::OfflinePreview)
                ? 2
                : 1;
    }
    plan.riot = account.riot_sign_in_available;
    plan.google = account.google_sign_in_available;
    plan.apple = account.apple_sign_in_available;
    plan.providers = plan.riot || plan.google || plan.apple;
    // A code that was already sent keeps this part up even if e-mail sign-in is no longer offered.
    // With email_sign_in_available false and phase CodeSent, email_part and code_part are true and
    // send_code is false, so the user can still finish.
    plan.email_part = account.email_sign_in_available || phase == host::AccountPhase::CodeSent;
    plan.separator = plan.providers && plan.email_part;
    // The arrow button gives way to the resend button once a code is out, so the two are not shown
    // together.
    plan.send_code = plan.email_part && phase != host::AccountPhase::CodeSent;
    // The phase has one value at a time, so code_part and browser_part cannot both be true. That
    // lets the two steps share one focus request and one cancel button.
    plan.code_part = phase == host::AccountPhase::CodeSent;
    plan.browser_part = phase == host::AccountPhase::BrowserPending;
    plan.cancel = plan.code_part || plan.browser_part;
    // A busy account holds the notice back: while a request runs, a missing method is not yet
    // reported as unavailable.
    plan.unavailable = !(account.email_sign_in_available || account.busy || plan.providers);
    plan.email_ready = is_valid_email(account, email);
    // The address counts as well as the code. Editing it into something invalid while a code is
    // awaited disables verify, and resend too, because that button follows email_ready.
    plan.code_ready =
        plan.email_ready && is_one_time_code(code) && phase == host::AccountPhase::CodeSent;
    // Trimmed before the check, so spaces or a line break picked up when pasting do not keep the
    // button disabled. While the browser step is pending the form of the code alone decides; in
    // other phases the account must also be idle.
    plan.browser_code_ready = is_browser_code(base::trim_white_space(browser_code)) &&
                              (phase == host::AccountPhase::BrowserPending || !account.busy);
    return plan;
}

ui::Element provider_sign_in_button(std::string id, std::string label, oauth::Provider kind,
                                    bool style_dark, const CommandCallback& on_command,
                                    host::UiCommand command, bool disabled, int focus_index,
                                    bool dark) {
    // The dark flag goes in twice by design: style_dark selects the branded variant, dark the
    // theme palette and, further down, the focus ring.
    const ProviderLook look = provider_look(kind, style_dark, dark);
    // Both derived ids are made before `id` is moved into the button; afterwards the string could
    // no longer be relied on.
    std::string icon_id = id + "-icon";
    std::string spacer_id = id + "-spacer";
    ui::Element button = ui::div()
                             .set_id(std::move(id))
                             .role(ui::Role::Button)
                             .accessible_label(label)
                             .accessible_disabled(disabled)
                             .focusable()
                             .tab_stop(!disabled)
                             .tab_index(disabled ? -1 : focus_index)
                             .w_full()
                             .h(ui::px(42))
                             .padding_x(ui::rems(0.75f))
                             .flex_row()
                             .items_center()
                             .justify_between()
                             // The logo and its balancing spacer keep clear
                             // of the label, which is centred between them.
                             .gap_x(ui::rems(0.5f))
                             .border(1)
                             .border_color(look.border)
                             .rounded(ui::rems(0.5f))
                             .bg(look.background)
                             .text_color(look.text)
                             .font_weight(look.weight)
                             .text_size(ui::px(look.size))
                             .line_height(ui::px(20))
                             .opacity(disabled ? kDisabledProviderOpacity : 1.0f);
    // Icon and spacer are both 20 px and do not shrink, so the label is centred on the whole
    // button and not just on the space right of the logo. The zero minimum width lets the label's
    // box become narrower than its text.
    button
        .child(ui::div()
                   .set_id(std::move(icon_id))
                   .size(ui::px(20))
                   .flex_none()
                   .child(ui::svg(*look.logo).size_full()))
        .child(ui::div()
                   .flex_1()
                   .min_w(ui::px(0))
                   .whitespace_nowrap()
                   .text_align(ui::TextAlign::Center)
                   .child(std::move(label)))
        .child(ui::div().set_id(std::move(spacer_id)).size(ui::px(20)).flex_none());
    // Everything that reacts to the user is added after this point, so a disabled button gets no
    // hover or pressed style, no focus ring and no click command.
    if (disabled)
        return button;
    // Copied out so the style callbacks can hold it by value; they run after this function has
    // returned and `look` is gone.
    const ui::Rgba hover = look.hover;
    button
        .hover([hover](ui::Style& s) {
            s.background = hover;
            s.cursor = ui::Cursor::Pointer;
        })
        .active([hover](ui::Style& s) { s.background = hover; });
    button = focus_ring_dim(std::move(button), dark);
    return on_click_send(std::move(button), on_command, std::move(command), false);
}

// Adds the blocks in reading order: heading, message, providers, separator, e-mail, browser code,
// cancel, notices. Visibility and enabling come from the plan, apart from two things read straight
// from the account: its message, and the busy flag that disables the provider buttons.
ui::Element render_sign_in(NativeUi& root, ui::RenderContext& cx) {
    const host::HostViewState& view = root.state();
    const host::AccountPanel& account = view.account;
    const resources::Language language = view.preferences.language;
    // Taken from the fields' current texts on each render, so a button's enabled state follows the
    // typing only when the panel is rendered again.
    const SignInPlan plan =
        plan_sign_in(view, root.page(), root.email_field().text(), root.code_field().text(),
                     root.browser_code_field().text());
    const bool dark = root.field_dark();
    const auto text = [language](std::string_view key) { return sign_in_text(language, key); };

    ui::Element form = card(dark)
                           .set_id("sign-in-form")
                           .role(ui::Role::Form)
                           .accessible_label(text("desktop.signInTitle"))
                           .w_full()
                           .min_w(ui::px(0))
                           .max_w(ui::px(420))
                           .padding(ui::rems(1))
                           .rounded(ui::rems(0.75f))
                           .border(1)
                           .border_color(ui::theme_color(dark, "separator"))
                           .bg(ui::theme_color(dark, "backgroundDim"));

    // Heading and brief.
    form.child(ui::div()
                   .set_id("sign-in-heading")
                   .role(ui::Role::Heading)
                   .heading_level(plan.heading_level)
                   .font_family(".SystemUIFont")
                   .font_weight(600)
                   .text_size(ui::px(17))
                   .line_height(ui::px(22))
                   .child(text("desktop.signInTitle")));
    form.child(ui::div()
                   .margin_top(ui::rems(0.25f))
                   .w_full()
                   .min_w(ui::px(0))
                   .text_size(ui::px(12))
                   .line_height(ui::px(18))
                   .text_color(ui::theme_color(dark, "textDim"))
                   .whitespace_normal()
                   .child(text("native.signInBrief")));
    // Sits above the sign-in methods, so a message from the host is read before the user picks
    // one.
    if (account.message) {
        form.child(block(0.75f).child(
            status_text("sign-in-message", *account.message, StatusKind::Information, dark)));
    }

    // Providers.
    if (plan.providers) {
        // The blocks below test one provider each, so the group closes up without a gap when one
        // of them is not offered. While the account is busy the buttons stay in place, disabled,
        // and the layout does not jump.
        ui::Element group = block(0.75f).flex_col().gap(ui::rems(0.5f));
        const CommandCallback& on_command = root.on_command();
        if (plan.riot) {
            group.child(provider_sign_in_button(
                "riot-sign-in", text("auth.signIn.continueWithRiot"), oauth::Provider::riot, dark,
                on_command, host::UiCommand::SignInWithProvider{oauth::Provider::riot},
                account.busy, kRiotFocus, dark));
        }
        if (plan.google) {
            group.child(provider_sign_in_button(
                "google-sign-in", text("native.continueGoogle"), oauth::Provider::google, dark,
                on_command, host::UiCommand::SignInWithProvider{oauth::Provider::google},
                account.busy, kGoogleFocus, dark));
        }
        if (plan.apple) {
            group.child(provider_sign_in_button(
                "apple-sign-in", text("native.continueApple"), oauth::Provider::apple, dark,
                on_command, host::UiCommand::SignInWithProvider{oauth::Provider::apple},
                account.busy, kAppleFocus, dark));
        }
        form.child(std::move(group));
    }

    if (plan.separator) {
        // A lambda because the line is needed on both sides of the text and each place takes an
        // element of its own.
        const auto rule = [dark] {
            return ui::div().h(ui::px(1)).flex_1().bg(ui::theme_color(dark, "border"));
        };
        form.child(block(0.75f).child(ui::div()
                                          .set_id("sign-in-or-use-email")
                                          .w_full()
                                          .flex_row()
                                          .items_center()
                                          .gap(ui::rems(0.75f))
                                          .child(rule())
                                          .child(ui::div()
                                                     .flex_none()
                                                     .text_size(ui::rems(0.75f))
                                                     .line_height(ui::px(18))
                                                     .text_color(ui::theme_color(dark, "textDim"))
                                                     .child(text("native.orUseEmail")))
                                          .child(rule())));
    }

    // E-mail and the code.
    if (plan.email_part) {
        ui::Element part = block(0.75f);
        ui::Element row = ui::div().flex_row().items_end().gap(ui::rems(0.5f));
        // The field's column carries a label on top, so the row aligns its items at the bottom to
        // put the arrow button beside the field and not beside the label.
        row.child(ui::div()
                      .flex_col()
                      .flex_1()
                      .min_w(ui::px(0))
                      .child(field_label(text("native.email"), dark))
                      .child(field_view(root.email_field())));
        if (plan.send_code) {
            // The visible label is only an arrow, so the accessible label supplies the words for a
            // screen reader.
            ui::Element send = text_button("send-code", "\u2192", ButtonVariant::Primary,
                                           !plan.email_ready, kSendCodeFocus, dark)
                                   .size(ui::px(42))
                                   .padding_x(ui::px(0))
                                   .text_size(ui::px(20))
                                   .accessible_label(text("desktop.sendCode"));
            row.child(when_enabled(std::move(send), root, plan.email_ready,
                                   [](NativeUi& r) { r.send_email_code(); }));
        }
        part.child(std::move(row));
        if (plan.code_part) {
            // Trimmed so the sentence shows the bare address, and kept in a named string so the
            // text outlives the placeholder that refers to it.
            const std::string address(base::trim_white_space(root.email_field().text()));
            const resources::Placeholder email{"email", address};
            part.child(block(1).child(body_text(
                resources::localize(language, "desktop.codeSentTo", {email}).for_view(), dark)));
            part.child(field_label(text("native.sixDigitCode"), dark));
            part.child(field_view(root.code_field()));
            // Asked for on every render of this step; the request flag turns all but the first
            // effective call into a no-op.
            focus_new_step(root, root.code_field(), cx);
            ui::Element buttons =
                ui::div().flex_row().margin_top(ui::rems(0.75f)).gap(ui::rems(0.75f));
            // The handler captures nothing and gets the root view as its argument, so the fields
            // are read when the button is pressed and not when it was drawn.
            buttons.child(when_enabled(
                text_button("verify-code", text("desktop.verifyCode"), ButtonVariant::Primary,
                            !plan.code_ready, kVerifyFocus, dark),
                root, plan.code_ready, [](NativeUi& r) { r.verify_code_from_fields(); }));
            // Uses the same call as the arrow button and needs only a valid address, so a
            // half-typed code does not block asking for another.
            buttons.child(when_enabled(
                text_button("resend-code", text("desktop.resendCode"), ButtonVariant::Quiet,
                            !plan.email_ready, kResendFocus, dark),
                root, plan.email_ready, [](NativeUi& r) { r.send_email_code(); }));
            part.child(std::move(buttons));
        }
        form.child(std::move(part));
    }

    // The browser's code.
    if (plan.browser_part) {
        ui::Element redeem =
            text_button("redeem-browser-code", text("native.recoverySubmit"),
                        ButtonVariant::Primary, !plan.browser_code_ready, kRedeemFocus, dark);
        // The handler is attached before the button is moved into its block below; after that move
        // `redeem` must not be used again.
        redeem = when_enabled(std::move(redeem), root, plan.browser_code_ready, redeem_from_field);
        focus_new_step(root, root.browser_code_field(), cx);
        form.child(block(1.25f)
                       .child(field_label(text("native.browserCode"), dark))
                       .child(body_text(text("native.browserCodeBody"), dark))
                       .child(block(0.5f).child(field_view(root.browser_code_field())))
                       .child(block(0.75f).child(std::move(redeem))));
    }

    if (plan.cancel) {
        // Enabled without condition, so a pending step can be left even while its code is missing
        // or malformed. It also carries the root view's focus handle and scroll anchor, which lets
        // the root view refer to this button from outside the form.
        ui::Element cancel = text_button("cancel-sign-in", text("desktop.cancelSignIn"),
                                         ButtonVariant::Quiet, false, kCancelSignInTabIndex, dark)
                                 .track_focus(root.cancel_sign_in_focus())
                                 .scroll_anchor(root.sign_in_anchor());
        form.child(block(0.75f).child(
            when_enabled(std::move(cancel), root, true, [](NativeUi& r) { r.cancel_sign_in(); })));
    }

    if (plan.unavailable) {
        form.child(
            block(1).child(status_text("sign-in-unavailable", text("desktop.signInUnavailable"),
                                       StatusKind::Information, dark)));
    }
    // Tied to the provider group, so the note about the browser goes away together with the
    // buttons it explains.
    if (plan.providers)
        form.child(block(0.75f).child(
            body_text(text("desktop.browserSignInNote"), dark).set_id("browser-sign-in-note")));
    return form;
}

}  // namespace native_ui
