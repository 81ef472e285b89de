/*
 * Builds the root view's element tree from the current view state, page and viewport. A render
 * first settles state that the tree depends on: abandoned presses, clock, look, a pending focus
 * request and the stage's automatic refresh. It then picks one of three layouts: the introduction
 * alone, the wide stage under the header, or a scrolling column under the header. Those early
 * steps change members and may send a command, so their order matters and render is not a pure
 * function of the state.
 */
#include "native-ui/window/render.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/focus.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/views/home.hpp"
#include "native-ui/views/onboarding.hpp"
#include "native-ui/views/settings.hpp"
#include "native-ui/views/sign_in.hpp"
#include "native-ui/views/stage/stage.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/controls.hpp"
#include "native-ui/widgets/titlebar.hpp"
#include "native-ui/widgets/update_icon.hpp"

namespace native_ui {
namespace {

// Compared with the variant's index, so it depends on the order of the alternatives in
// UpdateStatusView.
constexpr std::size_t kUpdateDownloading = 1;

std::string localized(const host::HostViewState& view, std::string_view key) {
    return resources::localize(view.preferences.language, key).for_view();
}

// The update tooltip's view of the root view; it goes with the root view.
class RootUpdateSource final : public update_icon::UpdateSource {
  public:
    // Holds a plain reference, which is valid because the root view owns this object and tooltips
    // get a weak pointer to it.
    explicit RootUpdateSource(const NativeUi& root) : root_(root) {}
    // Reads the state at the time of the call, so a tooltip rendered again after a change shows
    // the new status.
    std::optional<host::UpdateStatusView> update_status() const override {
        return root_.state().update_status;
    }
    resources::Language language() const override { return root_.language(); }
    bool dark() const override { return root_.dark(); }

  private:
    const NativeUi& root_;
};

// Two faint washes of the accent colours from opposite corners, stronger
// while a session runs, over the window's background: one opaque picture,
// drawn once per window size and look and copied on each frame after.
ui::Element backdrop(bool dark, bool session) {
    // The strength of the first wash: 0.16 dark and 0.10 light during a session, 0.06 and 0.04
    // otherwise. The second wash takes 0.45 of it, for example 0.072 in a dark session.
    const float s = session ? (dark ? 0.16f : 0.10f) : (dark ? 0.06f : 0.04f);
    const ui::Rgba tint = ui::theme_color(dark, "tint");
    const ui::Rgba second = ui::theme_color(dark, "tintSecondary");
    auto layer = [](ui::LinearGradient gradient) {
        return ui::div().absolute().inset(ui::px(0)).bg(std::move(gradient));
    };
    return ui::div()
        .set_id("backdrop")
        .absolute()
        .inset(ui::px(0))
        .pointer_transparent()
        .keep_as_picture()
        .bg(ui::theme_color(dark, "background"))
        .child(layer({135, {{tint.alpha_scaled(s), 0}, {tint.with_alpha(0), 0.58f}}}))
        .child(layer({315, {{second.alpha_scaled(0.45f * s), 0}, {second.with_alpha(0), 0.42f}}}));
}

}  // namespace

// Both limits are inclusive and both must hold; a wide but low window keeps the column layout.
bool wide_window(ui::Size viewport) {
    return viewport.width >= kStageMinWidth && viewport.height >= kStageMinHeight;
}

// The tighter of the two window shares is held between 112 and 208, and the digits take 0.43 of it
// in whole pixels. A 1200 × 800 viewport gives min(141.6, 144) = 141.6, hence 61; the results
// range from 48 to 89.
float stage_clock_digit_size(ui::Size viewport) {
    const float share = std::min(viewport.width * 0.118f, viewport.height * 0.18f);
    return std::round(std::min(std::max(share, 112.0f), 208.0f) * 0.43f);
}

// A width of exactly kNarrowWidth already gets the wide padding.
float content_padding(float width) {
    return width < kNarrowWidth ? 16 : 32;
}

// Steps 1 to 3 come before the introduction's early return and so run on each render. The later
// steps are skipped while the introduction shows, which leaves a focus request pending and the
// refresh state untouched.
ui::Element NativeUi::render(ui::RenderContext& cx) {
    // 1. A press on a window control abandoned since the last render.
    if (const std::uint64_t counter = control_cancel_count_->load(); controls_.seen != counter)
        controls_ = titlebar::ControlState{std::nullopt, std::nullopt, 0, counter};

    // 2, 3. The clock and the fields.
    update_clock();
    // Read once and used for the whole tree, so one frame cannot mix the two looks.
    const bool dark = field_dark();
    dark_ = dark;
    set_field_dark(dark);

    // 4. The introduction replaces everything.
    if (introduction_open_ || onboarding_pending(view_))
        return onboarding::render_introduction(*this, cx);

    // 5. A focus request waits for the settings page.
    if (focus_report_requested_ && page_ == Page::Settings) {
        // The flag stays set until the settings page is rendered, then is cleared so that later
        // frames do not take the focus back from the user.
        cx.focus(report_field_->focus_handle());
        report_anchor_.scroll_into_view();
        cx.redraw_next_frame();
        focus_report_requested_ = false;
    }

    // 6. Window classes.
    const ui::Size viewport = cx.viewport();
    const bool wide = wide_window(viewport);
    const bool account_shown = signed_in(view_);
    // The stage needs a signed-in account as well as room; the profile access in step 7 relies on
    // that.
    const bool stage_mode = wide && page_ == Page::Overview && account_shown;

    // 7. The stage's automatic refresh.
    if (!stage_mode) {
        // Forgetting the account makes the next visit to the stage count as a new account, so
        // refresh_due is asked again. The time and account of the last refresh are kept.
        overview_loaded_seen_ = false;
        refresh_.overview_account_key.reset();
    } else {
        const bool message = std::holds_alternative<host::WorkoutsMessage>(view_.workouts);
        // True in the first render that finds a message in place of the workouts. Over three
        // renders with the same message it is true, false, false; it can be true again after the
        // message has gone and come back.
        const bool edge = message && !overview_loaded_seen_;
        overview_loaded_seen_ = message;
        const std::string& key = view_.account.profile->id;
        bool refresh = false;
        // On entry or after an account change refresh_due decides alone. A message already present
        // then has been marked as seen above, so it does not cause a second refresh in the next
        // render.
        if (refresh_.overview_account_key != key) {
            refresh_.overview_account_key = key;
            refresh = refresh_due(refresh_, overview_loaded(view_), cx.now());
        } else {
            refresh = edge;
        }
        if (refresh) {
            // Time and account are recorded before the command goes out, so anything it sets off
            // already finds this refresh noted.
            refresh_.refreshed_at = cx.now();
            refresh_.refreshed_account_key = refresh_.overview_account_key;
            on_command_->dispatch(host::UiCommand::Refresh{false});
        }
    }

    // 8. The clock's size on the stage.
    set_clock_size(stage_mode ? std::optional<float>(stage_clock_digit_size(viewport))
                              : std::nullopt);

    // 9. The tree.
    const bool custom = title_bar_mode_ == ui::TitleBarMode::Custom;
    // May be null. The tree is then built without the window controls and, under a system title
    // bar, without the handler that moves the window.
    ui::Window* window = cx.window();
    if (!update_source_)
        update_source_ = std::make_shared<RootUpdateSource>(*this);

    ui::Element header = ui::div()
                             .set_id("app-header")
                             .role(ui::Role::Navigation)
                             .accessible_label("Walkora")
                             .h(ui::px(44))
                             .grow(0)
                             .shrink(0)
                             .flex_row()
                             .items_center()
                             .gap(ui::rems(0.5f))
                             .padding_left(ui::rems(0.75f));
    // With the custom caption the controls are the last child and reach the window's edge, so the
    // padding is left out.
    if (!custom)
        header.padding_right(ui::rems(0.75f));

    if (page_ == Page::Settings) {
        header.child(
            on_press(text_button("back-to-overview", "\u2039", ButtonVariant::Quiet, false, 1, dark)
                         .accessible_label(localized(view_, "native.backToOverview"))
                         .size(ui::px(28))
                         .padding_x(ui::px(0))
                         .text_size(ui::px(22))
                         .text_color(ui::theme_color(dark, "textDim")),
                     *this, [](NativeUi& root) { root.set_page(Page::Overview); }));
    }

    // Takes all the width the header's other children leave, which pushes the buttons after it to
    // the right end.
    ui::Element drag = ui::div()
                           .set_id("window-drag-area")
                           .flex_1()
                           .h_full()
                           .flex_row()
                           .items_center()
                           .gap(ui::rems(0.5f));
    if (custom) {
        // The window layer moves the window from here.
        drag.window_drag_area();
    } else if (window != nullptr) {
        drag.on_mouse_down(ui::MouseButton::Left,
                           [window](const ui::MouseDownEvent& event, ui::EventContext&) {
                               // A double-click arrives as two presses: the first, with count 1,
                               // starts a move, and the second, with count 2, performs the title
                               // bar's double-click action.
                               if (event.click_count == 2)
                                   window->title_bar_double_click();
                               else
                                   window->start_move();
                           });
    }
    if (page_ == Page::Overview) {
        if (custom) {
            drag.child(ui::image(resources::load_app_icon())
                           .set_id("header-app-icon")
                           .size(ui::px(16))
                           .flex_none());
        }
        drag.child(ui::text("WALKORA").font_family("Bebas Neue").text_size(ui::px(17)));
    }
    header.child(std::move(drag));

    const std::optional<host::UpdateStatusView>& update = view_.update_status;
    // False without an update, since the index is read after the test for one.
    const bool downloading = update && update->index() == kUpdateDownloading;
    // Has no size but stays in the header even with nothing to say, because assistive technology
    // announces changes inside a live region it already knows.
    ui::Element announcement = ui::div()
                                   .set_id("update-announcement")
                                   .role(ui::Role::Status)
                                   .live(ui::Live::Polite)
                                   .absolute()
                                   .size(ui::px(0))
                                   .overflow_hidden();
    // A download is left out: its label contains the percentage, so each step of progress would be
    // announced.
    if (view_.update_announcement && update && !downloading)
        announcement.accessible_label(
            update_icon::update_action_label(*update, view_.preferences.language));
    header.child(std::move(announcement));

    if (update) {
        const std::string label =
            update_icon::update_action_label(*update, view_.preferences.language);
        // The tooltip callback gets a weak pointer because the source refers to the root view; a
        // strong one could outlive that view and leave the reference dangling.
        std::weak_ptr<const update_icon::UpdateSource> source = update_source_;
        ui::Element button_element =
            button("update-status", label, ButtonVariant::Quiet, downloading, 3, dark)
                .opacity(1.0f)
                .size(ui::px(28))
                .padding_x(ui::px(0))
                .child(update_icon::render_update_button(*update, dark)
                           .set_id("update-status-icon")
                           .size(ui::px(20))
                           .flex_none())
                .set_tooltip([source] {
                    return ui::view(std::make_shared<update_icon::UpdateTooltip>(source));
                });
        // Available is the one status with its own action. Ready and waiting share InstallReady; a
        // download gets it too, but is sent along with the `downloading` flag.
        const host::UpdateButtonAction action =
            std::holds_alternative<host::UpdateAvailable>(*update)
                ? host::UpdateButtonAction::TakeAvailable
                : host::UpdateButtonAction::InstallReady;
        header.child(on_click_send(std::move(button_element), on_command_,
                                   host::UiCommand::UpdateAction{action}, downloading));
    }

    if (page_ == Page::Overview) {
        header.child(
            on_press(text_button("open-settings", std::string(resources::icon_glyph("account")),
                                 ButtonVariant::Quiet, false, 4, dark)
                         .accessible_label(localized(view_, "native.accountSettings"))
                         .font_family(std::string(resources::kIconFontFamily))
                         .font_weight(400)
                         .text_color(ui::theme_color(dark, "textDim"))
                         .text_size(ui::px(20))
                         .size(ui::px(28))
                         .padding_x(ui::px(0)),
                     *this, [](NativeUi& root) { root.set_page(Page::Settings); }));
    }
    // Added last, so the window controls stand at the right end of the header.
    if (custom && window != nullptr)
        header.child(titlebar::render_window_controls(*this, *window));

    ui::Element root =
        ui::div()
            .set_id("walkora-native-ui")
            .role(ui::Role::Application)
            .accessible_label("Walkora")
            .key_context("WalkoraNativeUi")
            .on_action(walkora_native_ui::FocusNext::kName,
                       ui::listener(*this, [](NativeUi& r, const ui::Action&,
                                              ui::EventContext& ecx) { r.focus_next(ecx); }))
            .on_action(walkora_native_ui::FocusPrevious::kName,
                       ui::listener(*this, [](NativeUi& r, const ui::Action&,
                                              ui::EventContext& ecx) { r.focus_previous(ecx); }))
            .size_full()
            .min_w(ui::px(0))
            .flex_col()
            .text_color(ui::theme_color(dark, "text"))
            .font_family(".SystemUIFont")
            .text_size(ui::px(13));
    // A wide window's backdrop is opaque and covers the whole root: a fill of
    // the root beneath it would write every pixel twice.
    if (wide)
        root.child(backdrop(dark, view_.current_session.has_value()));
    else
        root.bg(ui::theme_color(dark, "background"));
    // Comes after the backdrop, which is positioned absolutely and so takes no room in the column.
    root.child(std::move(header));

    if (stage_mode) {
        // The stage is given the viewport's size to lay itself out and has no scroll area around
        // it.
        root.child(stage::render_stage(*this, viewport.width, viewport.height, cx));
    } else {
        // Names the main region for assistive technology after what it shows: settings first, then
        // the overview or, without an account, the sign-in page.
        const char* label_key = page_ == Page::Settings ? "desktop.navAccount"
                                : account_shown         ? "native.overview"
                                                        : "desktop.signInTitle";
        const float padding = content_padding(viewport.width);
        // At most 520 px wide and centred by its automatic margins: a 1000 px window leaves 240 px
        // on each side. It keeps its natural height, so long content overflows and scrolls instead
        // of being squeezed.
        ui::Element column = ui::div()
                                 .set_id("main-column")
                                 .flex_none()
                                 .w_full()
                                 .max_w(ui::px(520))
                                 .margin_x(ui::automatic)
                                 .padding_x(ui::px(padding))
                                 .padding_top(ui::rems(1))
                                 .padding_bottom(ui::rems(1.5f));
        if (view_.notice) {
            column.child(ui::div()
                             .set_id("global-notice")
                             .role(ui::Role::Status)
                             .live(ui::Live::Polite)
                             .accessible_label(*view_.notice)
                             .margin_bottom(ui::rems(0.75f))
                             .text_size(ui::px(11))
                             .line_height(ui::px(16))
                             .text_color(ui::theme_color(dark, "textDim"))
                             .child(*view_.notice));
        }
        if (page_ == Page::Settings) {
            column.child(render_settings(*this, cx));
        } else if (account_shown) {
            column.child(home::render_home(*this, cx));
        } else {
            const host::AccountPanel& account = view_.account;
            // The check button appears when none of the four sign-in ways is offered. While the
            // account is busy it is held back, as the missing ways may not be the final answer.
            const bool unavailable = !account.email_sign_in_available &&
                                     !account.google_sign_in_available &&
                                     !account.riot_sign_in_available &&
                                     !account.apple_sign_in_available && !account.busy;
            column.child(ui::div()
                             .set_id("account-setup")
                             .flex_col()
                             .gap(ui::rems(0.75f))
                             .child(render_sign_in(*this, cx))
                             .add_children(ui::when(unavailable, [&] {
                                 return row_command_button(
                                     "setup-check-connection", localized(view_, "native.check"),
                                     on_command_, host::UiCommand::CheckConnection{},
                                     ButtonVariant::Secondary,
                                     view_.connection == host::ConnectionState::Checking, 78, dark);
                             })));
        }
        // The zero minimum height lets this area become smaller than its content; a flex item
        // otherwise refuses to, and the column would run past the window instead of scrolling. The
        // tree is rebuilt at each render, so the scroll position is tracked in a member.
        root.child(ui::div()
                       .set_id("main-scroll")
                       .role(ui::Role::Main)
                       .accessible_label(localized(view_, label_key))
                       .flex_1()
                       .min_w(ui::px(0))
                       .min_h(ui::px(0))
                       .flex_col()
                       .items_center()
                       .overflow_y_scroll()
                       .track_scroll(scroll_)
                       .child(std::move(column)));
    }

    // Added last in both layouts, after the stage or the column, so an open option list follows
    // the content it has to cover.
    root.add_children(render_option_list(*this, dark));
    return root;
}

}  // namespace native_ui
