// The opening message and the introduction: which variant shows, the
// error lines and their order, the continue button while the completion is
// saved, keyboard focus inside the screen, and the column's width.
#include "native-ui/views/onboarding.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "support/paths.hpp"

namespace {
namespace onboarding_test {

using root_view_fixture::signed_in_view;

// Joins the text found in an element and below it in tree order, with no separator. A line break
// in the result is therefore part of the text itself.
std::string text_of(const ui::Element& element) {
    if (element.kind == ui::Element::Kind::Text)
        return element.text;
    std::string text;
    for (const ui::Element& child : element.children) text += text_of(child);
    return text;
}

// Signed in, the introduction not completed yet: the root opens it.
host::HostViewState introduction_view() {
    host::HostViewState view = signed_in_view();
    view.preferences.onboarding = host::OnboardingKnown{false};
    return view;
}

class OnboardingTest : public root_view_fixture::RootSurfaceTest {
  protected:
    std::string text(std::string_view id) const { return text_of(element(id)); }
    // Ids of the content column's direct children that carry one, in order.
    std::vector<std::string> column_ids() const {
        std::vector<std::string> ids;
        for (const int child : node("introduction")->children) {
            const std::string& id = surface_->layout().nodes[child].element->id;
            // Children without an id are left out. The heading has an id but is missing from the
            // expected lists, since it is not a direct child of the column.
            if (!id.empty())
                ids.push_back(id);
        }
        return ids;
    }
};

// While the host has not said whether the introduction was completed, the screen shows a status
// message with its own title bar, and neither the introduction nor its button exists to be
// pressed.
TEST_F(OnboardingTest, OpeningMessageUntilTheOnboardingIsKnown) {
    host::HostViewState view = signed_in_view();
    view.preferences.onboarding = host::OnboardingPending{};
    show(view, {800, 600});
    EXPECT_TRUE(has("opening-titlebar"));
    EXPECT_TRUE(element("opening-drag-area").drag_area);
    EXPECT_EQ(node("opening-titlebar")->bounds.height, 44.0f);
    EXPECT_NE(text("opening-introduction").find("Opening Walkora…"), std::string::npos);
    EXPECT_EQ(element("opening-introduction").handlers->accessibility->role, ui::Role::Status);
    EXPECT_FALSE(has("introduction"));
    EXPECT_FALSE(has("introduction-continue"));
}

TEST_F(OnboardingTest, IntroductionContentInOrder) {
    show(introduction_view(), {800, 600});
    ASSERT_TRUE(root().introduction_open());
    EXPECT_FALSE(has("opening-introduction"));
    EXPECT_TRUE(element("introduction-drag-area").drag_area);
    EXPECT_EQ(element("introduction").handlers->accessibility->label, "Welcome to Walkora");
    EXPECT_EQ(text("introduction-heading"), "Track your games automatically.");
    EXPECT_EQ(text("introduction-free-note"),
              "Free. No ads or paywall.\nMade and paid for by a gamer.");
    EXPECT_EQ(element("introduction-free-note").handlers->accessibility->label,
              text("introduction-free-note"));
    EXPECT_EQ(element("introduction-phone-note").handlers->accessibility->label,
              "Sign in with the same account on your phone and connect a health app to count "
              "steps during games.");
    EXPECT_NE(text("introduction").find("WALKORA"), std::string::npos);
    const ui::Rect mark = node("introduction-brand-mark")->bounds;
    EXPECT_EQ(mark.width, 52.0f);
    EXPECT_EQ(mark.height, 52.0f);
    EXPECT_FALSE(text("introduction-brand-mark").empty()) << "the glyph of the icon";
    // Exactly these two: an error line would appear between them, as the next test shows.
    EXPECT_EQ(column_ids(),
              (std::vector<std::string>{"introduction-phone-note", "introduction-continue"}));
    const ui::Element& next = element("introduction-continue");
    EXPECT_EQ(text("introduction-continue"), "Continue");
    EXPECT_EQ(next.handlers->tab_index, 1);
    EXPECT_EQ(node("introduction-continue")->bounds.height, 44.0f);
}

// The phone note and the button frame the list: a tracker error comes after the note, a save error
// after that, and the button stays last. The two errors have separate sources, the tracker status
// and the failed save, so both can show together.
TEST_F(OnboardingTest, ErrorLinesAppearInOrderAboveTheButton) {
    struct Case {
        const char* name;
        std::optional<host::TrackingStatus> status;
        bool save_failed;
        std::vector<std::string> ids;
    };
    // Paused is not an error here: it adds no line, unlike StorageError.
    const std::vector<Case> cases = {
        {"none", std::nullopt, false, {"introduction-phone-note", "introduction-continue"}},
        {"tracker status 8",
         host::TrackingStatus::Paused,
         false,
         {"introduction-phone-note", "introduction-continue"}},
        {"storage error",
         host::TrackingStatus::StorageError,
         false,
         {"introduction-phone-note", "introduction-tracking-error", "introduction-continue"}},
        {"save failed",
         std::nullopt,
         true,
         {"introduction-phone-note", "introduction-save-error", "introduction-continue"}},
        {"both",
         host::TrackingStatus::StorageError,
         true,
         {"introduction-phone-note", "introduction-tracking-error", "introduction-save-error",
          "introduction-continue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The introduction is opened first, from a record without errors, and the errors arrive in
        // a later snapshot. A failed save thus meets an introduction that is already open, as it
        // does after a press of the button.
        show(introduction_view(), {800, 600});
        host::HostViewState view = introduction_view();
        if (c.status)
            view.recognition_status = host::RecognitionStatusView{true, false, *c.status, {}};
        // The host's message is "disk full", but the check below looks for the localized sentence
        // about saving the choice.
        if (c.save_failed)
            view.preferences.onboarding = host::OnboardingFailed{"disk full"};
        root().apply_state(view);
        // Runs a frame so that the tree searched by the lookups below reflects the snapshot.
        frame();
        ASSERT_TRUE(root().introduction_open());
        EXPECT_EQ(column_ids(), c.ids);
        // Comparing an empty optional with a value gives false, so the rows without a status skip
        // this block.
        if (c.status == host::TrackingStatus::StorageError) {
            EXPECT_NE(text("introduction-tracking-error").find("Tracking needs attention"),
                      std::string::npos);
        }
        if (c.save_failed) {
            EXPECT_NE(text("introduction-save-error").find("Couldn’t save your choice. Try again."),
                      std::string::npos);
            EXPECT_EQ(element("introduction-save-error").handlers->accessibility->role,
                      ui::Role::Alert);
        }
    }
}

// The press itself puts the button into its saving state, before the host answers; after that
// neither pointer nor keys can send the command twice. The host's completed record then closes the
// introduction.
TEST_F(OnboardingTest, ContinueSendsTheCompletionOnceAndWaitsWhileSaving) {
    show(introduction_view(), {800, 600});
    click_at(centre("introduction-continue"));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host::UiCommand::CompleteOnboarding>(sent()[0].value));

    // Saving: disabled, out of the tab order, deaf to clicks and keys.
    const ui::Element& saving = element("introduction-continue");
    EXPECT_EQ(text("introduction-continue"), "Saving…");
    EXPECT_EQ(saving.handlers->tab_index, -1);
    EXPECT_EQ(saving.style.opacity, 0.5f);
    click_at(centre("introduction-continue"));
    // With the focus taken away and the button out of the tab order, Tab finds nothing, so Enter
    // and Space have no target.
    surface_->input().blur();
    press("tab");
    press("enter");
    press("space");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(surface_->input().focused().has_value()) << "nothing else takes focus";

    // The host records the completion: the introduction closes.
    host::HostViewState done = introduction_view();
    done.preferences.onboarding = host::OnboardingKnown{true};
    root().apply_state(done);
    frame();
    EXPECT_FALSE(has("introduction"));
    EXPECT_TRUE(has("app-header"));
}

// Focus must stay inside the screen: with one tab stop, a second Tab comes round to the same
// button.
TEST_F(OnboardingTest, TabReachesOnlyTheContinueButtonWhichEnterPresses) {
    show(introduction_view(), {800, 600});
    surface_->input().blur();
    EXPECT_TRUE(press("tab"));
    const std::optional<ui::FocusHandle> first = surface_->input().focused();
    // Needed before the comparison below: two empty optionals are equal, so it would hold even
    // with nothing focused.
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(press("tab"));
    EXPECT_EQ(surface_->input().focused(), first) << "the one tab stop";
    press("enter");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host::UiCommand::CompleteOnboarding>(sent()[0].value));
}

// The column is 480 wide where there is room and gives way to a narrower window: 480 in 1600, 320
// in 320. The title bar keeps its 44, which leaves 240 - 44 = 196 for the scroll area.
TEST_F(OnboardingTest, ColumnKeepsItsWidthAndScrollsInASmallWindow) {
    show(introduction_view(), {1600, 900});
    EXPECT_EQ(node("introduction")->bounds.width, 480.0f);
    resize({320, 240});
    EXPECT_EQ(node("introduction-titlebar")->bounds.height, 44.0f);
    const ui::Rect scroll = node("introduction-scroll")->bounds;
    EXPECT_EQ(scroll.y, 44.0f);
    EXPECT_EQ(scroll.height, 196.0f);
    EXPECT_GT(node("introduction")->bounds.height, scroll.height) << "the content overflows";
    EXPECT_EQ(node("introduction")->bounds.width, 320.0f);
}

TEST_F(OnboardingTest, EveryTextResolvesInEveryLanguage) {
    host::HostViewState view = introduction_view();
    // The storage error adds the tracking line to the column, so its text is checked in the three
    // languages too.
    view.recognition_status =
        host::RecognitionStatusView{true, false, host::TrackingStatus::StorageError, {}};
    for (const resources::Language language :
         {resources::Language::English, resources::Language::Portuguese,
          resources::Language::Vietnamese}) {
        SCOPED_TRACE(static_cast<int>(language));
        view.preferences.language = language;
        show(view, {800, 600});
        const std::string shown = text("introduction");
        // A bracket would mean a key shown in place of its missing text.
        EXPECT_EQ(shown.find('['), std::string::npos) << shown;
    }
}

// A picture of both variants in both themes, kept with the build for
// review; the screen's background covers the window.
TEST_F(OnboardingTest, PaintsBothVariants) {
    const std::string folder = test_support::binary_dir() + "/artifacts/root-render";
    // mkpath also succeeds when the folder is already there, so repeated runs can share it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    const ui::Size size{800, 600};
    for (const host::Theme theme : {host::Theme::Light, host::Theme::Dark}) {
        for (const bool opening : {true, false}) {
            host::HostViewState view = introduction_view();
            if (opening)
                view.preferences.onboarding = host::OnboardingPending{};
            view.preferences.theme = theme;
            const std::string name = std::string(opening ? "opening" : "introduction") +
                                     (theme == host::Theme::Dark ? "-dark" : "-light");
            SCOPED_TRACE(name);
            show(view, size);
            QImage picture(800, 600, QImage::Format_ARGB32_Premultiplied);
            // Starts fully transparent, so a spot the screen leaves unpainted keeps alpha 0 and
            // fails the check for 255.
            picture.fill(Qt::transparent);
            {
                // The painter lives in this inner block so that it has finished before the image
                // is saved and read.
                QPainter painter(&picture);
                surface_->paint(painter, ui::Rect{0, 0, size.width, size.height});
            }
            const std::string path = folder + "/" + name + ".png";
            ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG")) << path;
            const ui::Rgba background = ui::theme_color(theme == host::Theme::Dark, "background");
            // One pixel in from the lower right corner, which is at 799, 599. A colour channel may
            // differ by 2 from the theme's value, while the alpha must be exact.
            const QRgb corner = picture.pixel(798, 598);
            EXPECT_NEAR(qRed(corner), background.r(), 2);
            EXPECT_NEAR(qGreen(corner), background.g(), 2);
            EXPECT_EQ(qAlpha(corner), 255);
        }
    }
}

}  // namespace onboarding_test
}  // namespace
