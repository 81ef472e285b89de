// The root render: the header by page and title-bar mode, the update
// button, the stage versus the scrolling column by window size, the clock's
// size, the stage's automatic refresh, the account set-up column, the
// pending report focus, the option list's placement and outside presses,
// and a picture of each layout.
#include "native-ui/window/render.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "support/paths.hpp"

namespace {
namespace render_test {

using namespace std::chrono_literals;
using native_ui::Page;
using root_view_fixture::RootSurfaceTest;
using root_view_fixture::signed_in_view;

// Onboarding is set to known so that the header and the account set-up column can be drawn: while
// it is pending, the introduction takes the whole surface and neither exists.
host::HostViewState signed_out_view() {
    host::HostViewState view = host::HostViewState::initial(true);
    view.preferences.onboarding = host::OnboardingKnown{true};
    return view;
}

// Adds two helpers to the fixture. The setters on root() are followed by redraw() or frame()
// before a test looks elements up, because the lookups read the tree that was laid out last.
class RenderTest : public RootSurfaceTest {
  protected:
    // Counts over the whole recording, so the result is a running total since the recorder was
    // last cleared. The refresh test therefore expects 1, 2, 3 and so on, and an unchanged number
    // means that nothing new was sent.
    int refreshes() const {
        int n = 0;
        for (const host::UiCommand& c : recorder_->sent)
            n += std::holds_alternative<host::UiCommand::Refresh>(c.value) ? 1 : 0;
        return n;
    }
    // Asks for a render even where no state has changed, then runs the frame. That is what lets
    // the refresh test show that rendering the same stage twice does not send a second command.
    void redraw() {
        surface_->redraw();
        frame();
    }
};

TEST_F(RenderTest, HeaderByPageAndTitleBarMode) {
    // The expected header for one pair of page and title-bar mode. The app icon needs both the
    // overview and the custom bar, the back button and the settings button exclude each other, and
    // the right padding depends on the mode alone: zero with the custom bar, 0.75 rem with the
    // system one.
    struct Case {
        Page page;
        ui::TitleBarMode mode;
        bool back;
        bool icon;
        bool word_mark;
        bool settings;
        ui::Length padding_right;
    };
    const std::vector<Case> cases = {
        {Page::Overview, ui::TitleBarMode::Custom, false, true, true, true, ui::px(0)},
        {Page::Overview, ui::TitleBarMode::System, false, false, true, true, ui::rems(0.75f)},
        {Page::Settings, ui::TitleBarMode::Custom, true, false, false, false, ui::px(0)},
        {Page::Settings, ui::TitleBarMode::System, true, false, false, false, ui::rems(0.75f)},
    };
    show(signed_in_view());
    for (const Case& c : cases) {
        // Packs page and mode into one number, page times ten plus mode, so that a failure names
        // its row.
        SCOPED_TRACE(static_cast<int>(c.page) * 10 + static_cast<int>(c.mode));
        root().set_title_bar_mode(c.mode);
        root().set_page(c.page);
        redraw();
        EXPECT_EQ(has("back-to-overview"), c.back);
        EXPECT_EQ(has("header-app-icon"), c.icon);
        EXPECT_EQ(has("open-settings"), c.settings);
        const ui::LayoutNode& drag = *node("window-drag-area");
        // The word mark has no lookup of its own here. It is the drag area's content, so an area
        // without children means that it is not drawn. The area itself is expected on both pages.
        EXPECT_EQ(drag.children.empty(), !c.word_mark);
        EXPECT_EQ(drag.element->drag_area, c.mode == ui::TitleBarMode::Custom);
        EXPECT_EQ(node("app-header")->bounds.height, 44.0f);
        EXPECT_EQ(node("app-header")->style->padding.right, c.padding_right);
    }

    // The two page buttons: their tab stops, labels and presses.
    root().set_title_bar_mode(ui::TitleBarMode::Custom);
    // The last row left the settings page open, where "open-settings" is not drawn, so the
    // overview has to return before the button can be looked up.
    root().set_page(Page::Overview);
    redraw();
    const ui::Element& settings = element("open-settings");
    EXPECT_EQ(settings.handlers->tab_index, 4);
    EXPECT_EQ(
        settings.handlers->accessibility->label,
        resources::localize(resources::Language::English, "native.accountSettings").for_view());
    EXPECT_FALSE(settings.children.at(0).text.empty()) << "the account glyph";
    click_at(centre("open-settings"));
    EXPECT_EQ(root().page(), Page::Settings);
    // Looked up only after the press has changed the page, since this button belongs to the
    // settings header. The settings element fetched earlier describes the overview's header and is
    // not used from here on.
    const ui::Element& back = element("back-to-overview");
    EXPECT_EQ(back.handlers->tab_index, 1);
    EXPECT_EQ(back.children.at(0).text, "\u2039");
    EXPECT_EQ(node("back-to-overview")->bounds.width, 28.0f);
    // Keyboard: Tab reaches the back button first; Enter goes back.
    surface_->input().blur();
    press("tab");
    press("enter");
    EXPECT_EQ(root().page(), Page::Overview);
}

// In a window: the custom title bar ends the header with the window
// controls; the system one has none, and its drag area moves the window.
TEST_F(RenderTest, WindowControlsOnlyWithTheCustomTitleBar) {
    for (const ui::TitleBarMode mode : {ui::TitleBarMode::Custom, ui::TitleBarMode::System}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Declared outside the factory so that the test keeps a share of the view that the factory
        // also returns to the window. The factory sets the mode before returning, so the first
        // render already has the right title bar.
        std::shared_ptr<native_ui::NativeUi> root;
        ui::WindowOptions options;
        options.title_bar = mode;
        auto window = ui::Window::open(options, [&](ui::Window& w) {
            root = std::make_shared<native_ui::NativeUi>(signed_in_view(), recorder_, &w);
            root->set_title_bar_mode(mode);
            return root;
        });
        ASSERT_TRUE(window.has_value()) << window.error();
        (*window)->redraw_now();
        const ui::LayoutTree& tree = (*window)->surface().layout();
        const bool custom = mode == ui::TitleBarMode::Custom;
        EXPECT_EQ(tree.find("window-close") != nullptr, custom);
        EXPECT_EQ(tree.find("window-minimize") != nullptr, custom);
        // The two modes move the window in different ways, and exactly one is in place at a time.
        // With the custom bar the area carries the drag_area flag and no mouse handlers; with the
        // system bar it has mouse handlers and no flag.
        const ui::Element& drag = *tree.find("window-drag-area")->element;
        EXPECT_EQ(drag.drag_area, custom);
        EXPECT_EQ(drag.handlers != nullptr && !drag.handlers->mouse.empty(), !custom);
        // The view was given a pointer to its window, so the test drops its share before the
        // window is destroyed. Kept longer, the view could outlive the window it was built for.
        root.reset();
        window->reset();
    }
}

// Assistive technology presses the window controls as the pointer does.
TEST_F(RenderTest, WindowControlsHaveAPressAction) {
    std::shared_ptr<native_ui::NativeUi> root;
    auto window = ui::Window::open({}, [&](ui::Window& w) {
        root = std::make_shared<native_ui::NativeUi>(signed_in_view(), recorder_, &w);
        return root;
    });
    ASSERT_TRUE(window.has_value()) << window.error();
    (*window)->redraw_now();
    // Declared before the subscription whose callback writes to it. Locals are destroyed in
    // reverse order, so the flag outlives the callback's registration.
    bool closed = false;
    const ui::Subscription watch = (*window)->on_closed([&] { closed = true; });
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface((*window)->widget());
    std::vector<QAccessibleInterface*> buttons;
    // Walks the accessibility tree depth first and gathers the buttons at whatever depth they sit.
    // A lambda cannot call itself by name, so it receives itself as its first argument.
    const auto collect = [&](auto&& self, QAccessibleInterface* in) -> void {
        if (in->role() == QAccessible::Button)
            buttons.push_back(in);
        for (int i = 0; i < in->childCount(); ++i) self(self, in->child(i));
    };
    collect(collect, top);
    QAccessibleInterface* close = nullptr;
    for (QAccessibleInterface* b : buttons) {
        const std::string name = b->text(QAccessible::Name).toStdString();
        if (name == "Minimize" || name == "Maximize" || name == "Close") {
            ASSERT_NE(b->actionInterface(), nullptr) << name;
            EXPECT_TRUE(b->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::pressAction()))
                << name;
        }
        if (name == "Close")
            close = b;
    }
    // Close has to be found because it is pressed next; an assertion stops the test here before a
    // null pointer would be used.
    ASSERT_NE(close, nullptr);
    // Goes through the accessibility action with no pointer event involved. The flag is checked
    // directly afterwards without running a frame, so the close callback must have run by the time
    // doAction returns.
    close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(closed);
    root.reset();
    window->reset();
}

TEST_F(RenderTest, UpdateButtonPerKind) {
    // What the button must do for one update status. Without an action it still shows at full
    // opacity, but leaves the tab order (index -1), reports itself disabled and sends nothing when
    // clicked.
    struct Case {
        host::UpdateStatusView status;
        std::optional<host::UpdateButtonAction> action;  // none: disabled, sends nothing
        bool announced;
    };
    const std::vector<Case> cases = {
        {host::UpdateAvailable{"1.2.0"}, host::UpdateButtonAction::TakeAvailable, true},
        {host::UpdateDownloading{"1.2.0", 40}, std::nullopt, false},
        {host::UpdateReady{"1.2.0", false}, host::UpdateButtonAction::InstallReady, true},
        {host::UpdateWaiting{"1.2.0", false}, host::UpdateButtonAction::InstallReady, true},
    };
    host::HostViewState view = signed_in_view();
    show(view);
    EXPECT_FALSE(has("update-status"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.index());
        // Clearing here makes the later size check count this row's click alone, and not the
        // commands of earlier rows.
        recorder_->sent.clear();
        view.update_status = c.status;
        // Set for the downloading row too, so the empty announcement expected there comes from the
        // status and not from a flag that was left off.
        view.update_announcement = true;
        root().apply_state(view);
        frame();
        const ui::Element& button = element("update-status");
        EXPECT_EQ(button.style.opacity, 1.0f);
        EXPECT_EQ(button.handlers->tab_index, c.action ? 3 : -1);
        EXPECT_EQ(button.handlers->accessibility->disabled, !c.action);
        EXPECT_FALSE(button.handlers->accessibility->label.empty());
        EXPECT_TRUE(button.tooltip != nullptr);
        EXPECT_EQ(node("update-status")->bounds.width, 28.0f);
        EXPECT_EQ(node("update-status-icon")->bounds.height, 20.0f);
        // The announcement element exists in each row and only its label changes. When something
        // is announced, the text must equal the button's own label, so both are read from the same
        // frame, before the click can cause another render.
        const std::string& announcement =
            element("update-announcement").handlers->accessibility->label;
        EXPECT_EQ(announcement.empty(), !c.announced);
        if (c.announced) {
            EXPECT_EQ(announcement, button.handlers->accessibility->label);
        }
        click_at(centre("update-status"));
        if (c.action) {
            ASSERT_EQ(recorder_->sent.size(), 1u);
            const auto* sent =
                std::get_if<host::UiCommand::UpdateAction>(&recorder_->sent[0].value);
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(sent->action, *c.action);
        } else {
            EXPECT_TRUE(recorder_->sent.empty());
        }
    }
}

TEST_F(RenderTest, StageOnlyForALargeWindowOnTheSignedInOverview) {
    // One window and state with the layout it must produce. The stage needs a width of at least
    // 1040, a height of at least 700, the overview page and a signed-in account; rows one pixel
    // short in either direction fall back to the scrolling column. The backdrop follows the size
    // alone: at 1280 x 800 it also shows on the settings page and when signed out.
    struct Case {
        const char* name;
        ui::Size size;
        Page page;
        host::HostViewState view;
        bool stage;
        bool backdrop;
        std::optional<float> clock;
        const char* body;  // the element the scrolling column shows, if any
    };
    // Starts from the signed-in view and changes only the phase, so the profile is still there.
    // The account set-up column must win over it, which shows that a profile alone does not bring
    // up the stage.
    host::HostViewState code_sent = signed_in_view();
    code_sent.account.phase = host::AccountPhase::CodeSent;
    const std::vector<Case> cases = {
        {"1040 x 700", {1040, 700}, Page::Overview, signed_in_view(), true, true, 53.0f, nullptr},
        {"1039 x 700",
         {1039, 700},
         Page::Overview,
         signed_in_view(),
         false,
         false,
         std::nullopt,
         nullptr},
        {"1040 x 699",
         {1040, 699},
         Page::Overview,
         signed_in_view(),
         false,
         false,
         std::nullopt,
         nullptr},
        {"settings page",
         {1280, 800},
         Page::Settings,
         signed_in_view(),
         false,
         true,
         std::nullopt,
         nullptr},
        {"signed out",
         {1280, 800},
         Page::Overview,
         signed_out_view(),
         false,
         true,
         std::nullopt,
         "account-setup"},
        {"profile while a code is sent",
         {1280, 800},
         Page::Overview,
         code_sent,
         false,
         true,
         std::nullopt,
         "account-setup"},
        {"small",
         {420, 500},
         Page::Overview,
         signed_in_view(),
         false,
         false,
         std::nullopt,
         nullptr},
        {"settings while signed out",
         {420, 500},
         Page::Settings,
         signed_out_view(),
         false,
         false,
         std::nullopt,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.view, c.size);
        root().set_page(c.page);
        redraw();
        // The stage and the scrolling column exclude each other, so the missing scroll area stands
        // for the stage.
        EXPECT_EQ(!has("main-scroll"), c.stage);
        EXPECT_EQ(has("backdrop"), c.backdrop);
        // The clock object outlives changes of layout, so its digit size must be unset again when
        // the stage is not drawn. An optional comparison covers both: 53 in the first row, no
        // value in the others.
        EXPECT_EQ(root().session_clock()->digit_size(), c.clock);
        EXPECT_EQ(has("account-setup"), c.body != nullptr);
    }
}

// Calls the size function directly, without a surface. The first row gives the same 53 that the
// clock itself reports on a 1040 x 700 stage. Growth ends at a ceiling: 2560 x 1440 and 3840 x
// 2160 both give 89.
TEST_F(RenderTest, ClockDigitSizeOnTheStage) {
    const std::vector<std::pair<ui::Size, float>> cases = {
        {{1040, 700}, 53},  {{1280, 800}, 62},  {{1920, 1080}, 84},
        {{2560, 1440}, 89}, {{3840, 2160}, 89},
    };
    for (const auto& [size, digits] : cases)
        EXPECT_EQ(native_ui::stage_clock_digit_size(size), digits) << size.width;
}

// The side padding doubles from 16 to 32 at a width of 680, and 679 pins the last narrow value. A
// height of 600 keeps the rows below the stage's minimum, so the scrolling column is what gets
// measured.
TEST_F(RenderTest, ContentColumnPaddingByWidth) {
    for (const auto& [width, padding] :
         std::vector<std::pair<float, float>>{{679, 16}, {680, 32}, {1039, 32}}) {
        show(signed_in_view(), {width, 600});
        const ui::Rect column = node("main-column")->bounds;
        EXPECT_EQ(node("main-column")->style->padding.left.value, padding) << width;
        EXPECT_LE(column.width, 520.0f);
        // Centred in the scroll area.
        const ui::Rect scroll = node("main-scroll")->bounds;
        // Compares the gap on the left with the gap on the right. A column of 520 in a scroll area
        // of 680 would leave 80 on each side; one pixel of difference is allowed for rounding.
        EXPECT_NEAR(column.x - scroll.x, scroll.x + scroll.width - column.x - column.width, 1.0f);
    }
}

// Follows one running total through the events that may send a refresh. Each step relies on the
// count left by the one before, so inserting or reordering steps shifts the numbers after it.
TEST_F(RenderTest, StageRefreshesOncePerAppearanceAccountAndMessageEdge) {
    host::HostViewState view = signed_in_view("acct-a");
    // Loading means that the workouts have not arrived, which is the condition under which coming
    // back after 5 s asks again.
    view.workouts = host::WorkoutsLoading{"Loading"};
    show(view, {1040, 700});
    EXPECT_EQ(refreshes(), 1) << "first stage render";
    redraw();
    EXPECT_EQ(refreshes(), 1) << "a redraw is not a new appearance";

    // Away and back within 5 s: nothing; after 5 s (not loaded): one.
    root().set_page(Page::Settings);
    frame();
    root().set_page(Page::Overview);
    frame();
    EXPECT_EQ(refreshes(), 1);
    // The same round trip as before, but with the fixture's clock moved on by exactly 5 s while
    // the stage is away. A frame is drawn after each page change, so the stage really leaves the
    // tree and comes back.
    root().set_page(Page::Settings);
    frame();
    clock_.advance(5s);
    root().set_page(Page::Overview);
    frame();
    EXPECT_EQ(refreshes(), 2);

    // The workouts fall back to their message: exactly one, not repeated.
    view.workouts = host::WorkoutsMessage{"Sign in to view validated workouts."};
    root().apply_state(view);
    frame();
    EXPECT_EQ(refreshes(), 3);
    // An unrelated change arrives while the message is still showing. Only the step from another
    // state into the message counts, so the total stays at 3.
    view.notice = "Offline";
    root().apply_state(view);
    frame();
    EXPECT_EQ(refreshes(), 3);
    // Going back to loading sends nothing by itself but arms the edge again, so the next message
    // counts as a new one and brings the total to 4.
    view.workouts = host::WorkoutsLoading{"Loading"};
    root().apply_state(view);
    frame();
    view.workouts = host::WorkoutsMessage{"Offline."};
    root().apply_state(view);
    frame();
    EXPECT_EQ(refreshes(), 4) << "a second edge";

    // Another account: one at once.
    view.account.profile->id = "acct-b";
    root().apply_state(view);
    frame();
    EXPECT_EQ(refreshes(), 5);
    // These refreshes were all started by the stage and not by a press, so each must be marked as
    // not manual.
    for (const host::UiCommand& c : recorder_->sent) {
        if (const auto* r = std::get_if<host::UiCommand::Refresh>(&c.value)) {
            EXPECT_FALSE(r->manual);
        }
    }

    // Out of the stage nothing is sent.
    resize({1039, 700});
    // On the stage a new account id sends a refresh at once, as "acct-b" did. At a width of 1039
    // the same kind of change must leave the total at 5.
    view.account.profile->id = "acct-c";
    root().apply_state(view);
    frame();
    EXPECT_EQ(refreshes(), 5);
}

// The size and account would otherwise give the stage, which sends a refresh on its first render
// and sets the clock's digits. No refresh and no digit size show that the introduction is chosen
// before any of that happens.
TEST_F(RenderTest, IntroductionReplacesEverything) {
    host::HostViewState view = signed_in_view();
    view.preferences.onboarding = host::OnboardingPending{};
    show(view, {1280, 800});
    EXPECT_FALSE(has("app-header"));
    EXPECT_FALSE(has("walkora-native-ui"));
    EXPECT_EQ(refreshes(), 0);
    EXPECT_EQ(root().session_clock()->digit_size(), std::nullopt);
}

TEST_F(RenderTest, AccountSetupOffersTheConnectionCheckOnlyWithoutSignInMethods) {
    // Two separate conditions for the connection check. It is shown when e-mail sign-in is not
    // available and the account is not busy; it sends when, in addition, no check is running.
    // While one runs, the button stays visible at half opacity and out of the tab order.
    struct Case {
        const char* name;
        bool email;
        bool busy;
        host::ConnectionState connection;
        bool shown;
        bool sends;
    };
    const std::vector<Case> cases = {
        {"no method", false, false, host::ConnectionState::Failed, true, true},
        {"no method, checking", false, false, host::ConnectionState::Checking, true, false},
        {"no method, busy", false, true, host::ConnectionState::Failed, false, false},
        {"e-mail offered", true, false, host::ConnectionState::Failed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::HostViewState view = signed_out_view();
        view.account.email_sign_in_available = c.email;
        view.account.busy = c.busy;
        view.connection = c.connection;
        recorder_->sent.clear();
        show(view);
        EXPECT_TRUE(has("account-setup"));
        // An assertion, because the lines below look the button up and need it to be there.
        ASSERT_EQ(has("setup-check-connection"), c.shown);
        if (!c.shown)
            continue;
        const ui::Element& button = element("setup-check-connection");
        EXPECT_EQ(button.handlers->tab_index, c.sends ? 78 : -1);
        EXPECT_EQ(button.style.opacity, c.sends ? 1.0f : 0.5f);
        click_at(centre("setup-check-connection"));
        EXPECT_EQ(recorder_->sent.size(), c.sends ? 1u : 0u);
    }
}

TEST_F(RenderTest, PendingReportFocusWaitsForTheSettingsPage) {
    show(signed_in_view());
    root().set_focus_report_requested(true);
    // This render happens on the overview, where the report field is not the target yet, so the
    // request must survive it. The request is used up by the frame after the report is opened,
    // which moves the focus to the field.
    redraw();
    EXPECT_TRUE(root().focus_report_requested()) << "kept on the overview";
    root().open_report_from_home();
    frame();
    EXPECT_FALSE(root().focus_report_requested());
    EXPECT_EQ(surface_->input().focused(), root().report_field().focus_handle());
}

TEST_F(RenderTest, OptionListSitsBelowItsTriggerAndClosesOnAPressOutside) {
    show(signed_in_view(), {600, 500});
    // A trigger laid out here (the overview draws none that would move it).
    root().selectors().theme_bounds->bounds = ui::Rect{40, 300, 160, 32};
    root().set_open_selector(native_ui::OpenSelector{selector::SelectorKind::Theme, 0});
    redraw();
    // The list takes its place from the trigger's recorded bounds: the same left edge and width,
    // and a top 4 below the trigger's bottom, as 300 + 32 + 4 = 336.
    const ui::Rect list = node("preference-options")->bounds;
    EXPECT_EQ(list.x, 40.0f);
    EXPECT_EQ(list.y, 336.0f);
    EXPECT_EQ(list.width, 160.0f);
    EXPECT_EQ(node("preference-options")->children.size(), 3u);
    EXPECT_EQ(element("preference-options").handlers->accessibility->role, ui::Role::ListBox);

    // The trigger covers x 40 to 200 and y 300 to 332, so the first press falls inside it and the
    // list stays open. The second, at (500, 100), is outside both trigger and list and closes it.
    click_at({100, 310});  // on the trigger: left to its own click
    EXPECT_TRUE(root().open_selector().has_value());
    click_at({500, 100});
    EXPECT_FALSE(root().open_selector().has_value());
    EXPECT_FALSE(has("preference-options"));
}

// While a session plays, the host's snapshots change its elapsed seconds
// and the clock ticks by itself: either repaints the clock's digits and
// nothing else, and where the clock is not shown, nothing. Painting just
// that region over the last frame gives the pixels of a whole new frame.
TEST_F(RenderTest, SessionTicksRepaintOnlyTheClock) {
    host::HostViewState view = signed_in_view();
    view.current_session = host::CurrentSessionView{};
    view.current_session->title = "Hollow Knight";
    view.current_session->upload_id = "upload-7";
    // 1 h 23 min 45 s, so the hours, minutes and seconds are all in use.
    view.current_session->elapsed_secs = 5025;
    struct Case {
        const char* name;
        Page page;
        ui::Size size;
    };
    for (const Case& c :
         {Case{"stage", Page::Overview, {1040, 700}}, Case{"home", Page::Overview, {420, 500}},
          Case{"settings", Page::Settings, {420, 500}}}) {
        SCOPED_TRACE(c.name);
        show(view, c.size);
        root().set_page(c.page);
        frame();
        // The stage's sections have slid in.
        scheduler_->advance(1s);
        frame();
        ASSERT_FALSE(surface_->animating());
        const bool clock_shown = c.page == Page::Overview;
        ASSERT_EQ(has("session-elapsed"), clock_shown);
        QImage screen(static_cast<int>(c.size.width), static_cast<int>(c.size.height),
                      QImage::Format_ARGB32_Premultiplied);
        // Paints over what the image already holds, without clearing it. Given a small region, it
        // leaves the other pixels as the last frame drew them, as a partial repaint of a window
        // would.
        auto paint = [&](QImage& image, const ui::Rect& region) {
            QPainter painter(&image);
            surface_->paint(painter, region);
        };
        const ui::Rect whole{0, 0, c.size.width, c.size.height};
        paint(screen, whole);
        // Checks that the region lies within the clock, since uniting the two must give the
        // clock's bounds unchanged. It then patches the kept picture with that region and compares
        // it with a full paint: a pixel that changed outside the region would still be old in the
        // patched one and fail the comparison.
        auto expect_clock_only = [&](const std::optional<ui::Rect>& region) {
            if (!clock_shown) {
                EXPECT_EQ(region, std::nullopt);
                return;
            }
            ASSERT_TRUE(region.has_value());
            const ui::Rect clock = *surface_->bounds_of("session-elapsed");
            EXPECT_EQ(clock.united(*region), clock);
            paint(screen, *region);
            QImage fresh(screen.size(), screen.format());
            paint(fresh, whole);
            EXPECT_EQ(screen, fresh);
        };

        // Only the clock renders and is laid out again: the rest of the
        // window would come out the same.
        const auto whole_tree = static_cast<int>(surface_->layout().nodes.size());
        auto expect_clock_work = [&] {
            if (!clock_shown)
                return;
            EXPECT_EQ(surface_->last_rendered_views(), 1);
            EXPECT_GT(surface_->last_laid_out_nodes(), 0);
            EXPECT_LT(surface_->last_laid_out_nodes(), whole_tree / 4);
        };

        // The host's tick: a new snapshot that moves only the elapsed time
        // redraws the clock alone.
        host::HostViewState next = root().state();
        next.current_session->elapsed_secs += 2;
        const std::uint64_t redraws = root().redraws();
        root().apply_state(next);
        EXPECT_EQ(root().redraws(), redraws + 1);
        // prepare() does the render and layout and returns the region to repaint. The work
        // counters describe that latest pass, so they are read before the next one, and
        // frame_done() closes the frame before another tick starts.
        expect_clock_only(surface_->prepare());
        expect_clock_work();
        surface_->frame_done();

        // The clock's own second.
        scheduler_->advance(1s);
        const auto region = surface_->prepare();
        if (clock_shown) {
            expect_clock_only(region);
            expect_clock_work();
        } else {
            EXPECT_EQ(region, std::nullopt);
        }
        surface_->frame_done();

        // Anything else in the record renders and lays out the root again.
        next = root().state();
        // The elapsed time moves here as well, so the update looks like a tick with one more
        // change. The new title alone must be enough to leave the clock-only path and lay out the
        // full tree.
        next.current_session->elapsed_secs += 2;
        next.current_session->title = "Another title";
        root().apply_state(next);
        surface_->prepare();
        if (clock_shown) {
            EXPECT_EQ(surface_->last_laid_out_nodes(),
                      static_cast<int>(surface_->layout().nodes.size()));
        }
        surface_->frame_done();
    }
}

// A picture of each layout, painted as the window would, kept with the
// build for review.
TEST_F(RenderTest, PaintsEachLayout) {
    struct Case {
        const char* name;
        host::HostViewState view;
        Page page;
        ui::Size size;
    };
    // A ready update and a notice together, so that the home and stage pictures include both the
    // update button and the notice.
    host::HostViewState updating = signed_in_view();
    updating.update_status = host::UpdateReady{"1.2.0", false};
    updating.notice = "Offline preview";
    const std::vector<Case> cases = {
        {"sign-in", signed_out_view(), Page::Overview, {420, 500}},
        {"home", updating, Page::Overview, {720, 560}},
        {"settings", signed_in_view(), Page::Settings, {420, 500}},
        {"stage", updating, Page::Overview, {1040, 700}},
    };
    const std::string folder = test_support::binary_dir() + "/artifacts/root-render";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    for (const Case& c : cases) {
        show(c.view, c.size);
        root().set_page(c.page);
        redraw();
        QImage picture(static_cast<int>(c.size.width), static_cast<int>(c.size.height),
                       QImage::Format_ARGB32_Premultiplied);
        // Starts from alpha 0, so a corner that was not painted would show up in the alpha check
        // below.
        picture.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished with the image before the
            // picture is saved and read.
            QPainter painter(&picture);
            surface_->paint(painter, ui::Rect{0, 0, c.size.width, c.size.height});
        }
        const std::string path = folder + "/" + c.name + ".png";
        ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG")) << path;
        // The background covers the window.
        const ui::Rgba background = ui::theme_color(false, "background");
        // Samples two pixels in from the bottom right corner, away from the header. The red
        // channel may differ from the theme's background by up to 24, while the alpha must be
        // exactly 255.
        const QRgb corner =
            picture.pixel(static_cast<int>(c.size.width) - 2, static_cast<int>(c.size.height) - 2);
        EXPECT_NEAR(qRed(corner), background.r(), 24) << c.name;
        EXPECT_EQ(qAlpha(corner), 255) << c.name;
    }
}

}  // namespace render_test
}  // namespace
