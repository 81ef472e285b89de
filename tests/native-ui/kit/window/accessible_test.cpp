// What screen readers see of a window under the offscreen platform: the
// element tree through Qt's accessibility interfaces with roles, names,
// values and states, the press and set-value actions, and live
// announcements as name changes (heard at the bridge's event sink, since
// Qt drops events while no assistive technology listens).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleTextInterface>
#include <QAccessibleValueInterface>
#include <QWidget>
#include <optional>
#include <tuple>

#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/accessible_qt.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace accessible_test {

using ui::px;

// clang-format off
class Settings final : public ui::View {
public:
    ui::Element render(ui::RenderContext&) override {
        return ui::div().set_id("root").size_full().flex_col().role(ui::Role::Application)
            .accessible_label("Walkora")
            .child(ui::div().set_id("app-header").h(px(44)).flex_row().role(ui::Role::Navigation)
                .accessible_label("Walkora")
                .child(button("back-to-overview", "Back to overview", false))
                .child(ui::div().set_id("update-announcement").size(px(0)).absolute().overflow_hidden()
                    .role(ui::Role::Status).accessible_label(announcement)))
            .child(ui::div().set_id("main-scroll").flex_1().overflow_y_scroll().role(ui::Role::Main)
                .accessible_label("Settings")
                .child(ui::div().set_id("section-heading-Account").role(ui::Role::Heading).heading_level(2)
                    .child("Account"))
                // Two labels of the same text share their id.
                .child(ui::div().set_id("field-label-Email").h(px(18)).role(ui::Role::Label).child("Email"))
                .child(ui::div().set_id("field-label-Email").h(px(18)).role(ui::Role::Label).child("Email"))
                .child(button("sign-out", "Sign out", false))
                .child(button("check-connection", "Check connection", true))
                // A plain wrapper without a role passes its children through.
                .child(ui::div().flex_row()
                    .child(ui::div().set_id("open-at-login").size(px(44), px(26)).role(ui::Role::Switch)
                        .accessible_label("Open at login").accessible_checked(open_at_login).focusable()
                        .on_accessible_press([this](ui::EventContext&) { open_at_login = !open_at_login; })))
                .child(ui::div().set_id("feedback-field").h(px(42)).role(ui::Role::TextField)
                    .accessible_label("Message").accessible_value(feedback)
                    .accessible_placeholder("Describe the problem")
                    .on_accessible_set_value([this](const std::optional<std::string>& v, ui::EventContext&) {
                        if (v) feedback = *v; }))
                .child(ui::div().set_id("otp-field").h(px(42)).role(ui::Role::PasswordInput)
                    .accessible_label("Six-digit code").accessible_value("***"))
                .child(ui::div().set_id("upload").h(px(8)).role(ui::Role::ProgressBar)
                    .accessible_label("Upload").accessible_progress(40))
                // An open list keeps the focus while the keys move its selection.
                .child(ui::div().set_id("preference-options").role(ui::Role::ListBox).accessible_label("Theme")
                    .focusable()
                    .child(ui::div().set_id("option-0").role(ui::Role::Option).accessible_selected(on_option == 0).child("System"))
                    .child(ui::div().set_id("option-1").role(ui::Role::Option).accessible_selected(on_option == 1).child("Light")))
                .child(ui::div().set_id("report-error").role(ui::Role::Alert).child(error)));
    }

    ui::Element button(std::string id, std::string label, bool disabled) {
        ui::Element b = ui::div().set_id(id).h(px(32)).role(ui::Role::Button).accessible_label(label)
            .accessible_disabled(disabled).tab_stop(true).tab_index(disabled ? -1 : 1).focusable();
        if (!disabled)
            b.on_accessible_press([this, id](ui::EventContext&) { pressed.push_back(id); });
        return b;
    }

    std::string announcement;
    std::string error = "Nothing to report.";
    std::string feedback;
    bool open_at_login = false;
    int on_option = 0;
    std::vector<std::string> pressed;
};
// clang-format on

QAccessibleInterface* find(QAccessibleInterface* in, const QString& name, QAccessible::Role role) {
    if (in->role() == role && in->text(QAccessible::Name) == name)
        return in;
    for (int i = 0; i < in->childCount(); ++i) {
        if (QAccessibleInterface* hit = find(in->child(i), name, role))
            return hit;
    }
    return nullptr;
}

void collect(QAccessibleInterface* in, QAccessible::Role role,
             std::vector<QAccessibleInterface*>& out) {
    if (in->role() == role)
        out.push_back(in);
    for (int i = 0; i < in->childCount(); ++i) collect(in->child(i), role, out);
}

// Hears what the window tells assistive technology.
std::vector<std::pair<QAccessible::Event, QString>>* heard = nullptr;
void listen(QAccessibleEvent* event) {
    if (heard != nullptr && event->accessibleInterface() != nullptr) {
        heard->emplace_back(event->type(), event->accessibleInterface()->text(QAccessible::Name));
    }
}

class AccessibleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        auto opened = ui::Window::open({}, view_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        window_ = std::move(*opened);
        settle();
        root_ = QAccessible::queryAccessibleInterface(window_->widget());
        ASSERT_NE(root_, nullptr);
    }
    void settle() {
        ASSERT_TRUE(test_support::wait_until([&] {
            return window_->surface().layout().find("report-error") != nullptr &&
                   !window_->surface().frame_pending();
        }));
    }

    std::shared_ptr<Settings> view_ = std::make_shared<Settings>();
    std::unique_ptr<ui::Window> window_;
    QAccessibleInterface* root_ = nullptr;
};

TEST_F(AccessibleTest, TheTreeListsTheButtonsWithNamesRolesAndStates) {
    std::vector<QAccessibleInterface*> buttons;
    collect(root_, QAccessible::Button, buttons);
    std::vector<std::tuple<std::string, bool>> seen;
    for (QAccessibleInterface* b : buttons)
        seen.emplace_back(b->text(QAccessible::Name).toStdString(), b->state().disabled);
    EXPECT_EQ(seen,
              (std::vector<std::tuple<std::string, bool>>{
                  {"Back to overview", false}, {"Sign out", false}, {"Check connection", true}}));
    // The structure: window → application → navigation and main.
    ASSERT_EQ(root_->childCount(), 1);
    QAccessibleInterface* app = root_->child(0);
    // Never Qt's application role: the desktop bridge would publish the
    // element as the program's root, and the window's tree would loop.
    EXPECT_EQ(app->role(), QAccessible::Client);
    EXPECT_EQ(app->parent(), root_);
    ASSERT_EQ(app->childCount(), 2);
    EXPECT_EQ(app->child(0)->role(), QAccessible::Section);
    EXPECT_EQ(app->child(1)->text(QAccessible::Name), QStringLiteral("Settings"));
    EXPECT_EQ(app->indexOfChild(app->child(1)), 1);
    QAccessibleInterface* sign_out = find(root_, "Sign out", QAccessible::Button);
    ASSERT_NE(sign_out, nullptr);
    EXPECT_EQ(sign_out->parent(), app->child(1));
    const ui::Rect bounds = *window_->surface().bounds_of("sign-out");
    EXPECT_EQ(sign_out->rect().topLeft(),
              window_->widget()->mapToGlobal(
                  QPoint(static_cast<int>(bounds.x), static_cast<int>(bounds.y))));

    // Elements that share an id are still two.
    std::vector<QAccessibleInterface*> labels;
    collect(root_, QAccessible::StaticText, labels);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_NE(labels[0], labels[1]);
    EXPECT_EQ(labels[1]->text(QAccessible::Name), QStringLiteral("Email"));
    EXPECT_EQ(labels[1]->rect().top(), labels[0]->rect().bottom() + 1);
    EXPECT_EQ(labels[0]->parent()->indexOfChild(labels[1]), 2);

    // Headings and options are named by their text.
    EXPECT_NE(find(root_, "Account", QAccessible::Heading), nullptr);
    QAccessibleInterface* system = find(root_, "System", QAccessible::ListItem);
    ASSERT_NE(system, nullptr);
    EXPECT_TRUE(system->state().selected);
    EXPECT_EQ(system->parent()->role(), QAccessible::List);
}

TEST_F(AccessibleTest, FieldsSwitchesAndProgressWithTheirActions) {
    QAccessibleInterface* field = find(root_, "Message", QAccessible::EditableText);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(QAccessible::Description), QStringLiteral("Describe the problem"));
    EXPECT_TRUE(field->state().editable);
    field->setText(QAccessible::Value, QStringLiteral("Steps are missing"));
    EXPECT_EQ(view_->feedback, "Steps are missing");
    window_->redraw();
    settle();
    EXPECT_EQ(field->text(QAccessible::Value), QStringLiteral("Steps are missing"));

    QAccessibleInterface* code = find(root_, "Six-digit code", QAccessible::EditableText);
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->state().passwordEdit);
    EXPECT_EQ(code->text(QAccessible::Value), QStringLiteral("***"));

    // A switch is a checkable check box that toggles.
    QAccessibleInterface* sw = find(root_, "Open at login", QAccessible::CheckBox);
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(sw->state().checkable);
    EXPECT_FALSE(sw->state().checked);
    QAccessibleActionInterface* act = sw->actionInterface();
    ASSERT_NE(act, nullptr);
    EXPECT_TRUE(act->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    act->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(view_->open_at_login);
    window_->redraw();
    settle();
    EXPECT_TRUE(sw->state().checked);
    // It takes focus through its action too, and says so.
    act->doAction(QAccessibleActionInterface::setFocusAction());
    settle();
    EXPECT_TRUE(sw->state().focused);
    EXPECT_EQ(root_->focusChild(), sw);

    // Press runs the button's handler; a disabled button offers none.
    QAccessibleInterface* sign_out = find(root_, "Sign out", QAccessible::Button);
    sign_out->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view_->pressed, (std::vector<std::string>{"sign-out"}));
    QAccessibleInterface* check = find(root_, "Check connection", QAccessible::Button);
    EXPECT_FALSE(check->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));

    QAccessibleInterface* upload = find(root_, "Upload", QAccessible::ProgressBar);
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(upload->valueInterface(), nullptr);
    EXPECT_EQ(upload->valueInterface()->currentValue().toDouble(), 40.0);
    EXPECT_EQ(upload->valueInterface()->maximumValue().toDouble(), 100.0);
}

// A screen reader follows the option the user is on while the list keeps
// the keyboard focus: the option is selected, focused and announced.
TEST_F(AccessibleTest, AFocusedListAnnouncesTheOptionTheUserIsOn) {
    std::vector<std::pair<QAccessible::Event, QString>> events;
    heard = &events;
    const auto previous = ui::AccessibleBridge::set_event_sink(listen);
    QAccessibleInterface* list = find(root_, "Theme", QAccessible::List);
    ASSERT_NE(list, nullptr);
    list->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    window_->redraw();
    settle();
    view_->on_option = 1;
    window_->redraw();
    settle();
    window_->redraw();  // still on it: nothing said
    settle();
    ui::AccessibleBridge::set_event_sink(previous);
    heard = nullptr;

    std::vector<QString> focused;
    for (const auto& e : events) {
        if (e.first == QAccessible::Focus)
            focused.push_back(e.second);
    }
    EXPECT_EQ(focused, (std::vector<QString>{"System", "Light"}));
    QAccessibleInterface* light = find(root_, "Light", QAccessible::ListItem);
    QAccessibleInterface* system = find(root_, "System", QAccessible::ListItem);
    EXPECT_EQ(root_->focusChild(), light);
    EXPECT_TRUE(light->state().selected);
    EXPECT_TRUE(light->state().focused);
    EXPECT_FALSE(system->state().selected);
    EXPECT_FALSE(system->state().focused);
}

TEST_F(AccessibleTest, LiveElementsAnnounceANewName) {
    std::vector<std::pair<QAccessible::Event, QString>> events;
    heard = &events;
    const auto previous = ui::AccessibleBridge::set_event_sink(listen);
    // The listener's first frame: what is shown then is not news.
    window_->redraw();
    settle();

    view_->announcement = "Update 2.0 is ready";
    window_->redraw();
    settle();
    view_->error = "The report could not be sent.";
    window_->redraw();
    settle();
    window_->redraw();  // nothing changed: nothing said
    settle();

    ui::AccessibleBridge::set_event_sink(previous);
    heard = nullptr;
    std::vector<std::pair<QAccessible::Event, QString>> names;
    for (const auto& e : events) {
        if (e.first == QAccessible::NameChanged || e.first == QAccessible::Alert)
            names.push_back(e);
    }
    EXPECT_EQ(names,
              (std::vector<std::pair<QAccessible::Event, QString>>{
                  {QAccessible::NameChanged, QStringLiteral("Update 2.0 is ready")},
                  {QAccessible::NameChanged, QStringLiteral("The report could not be sent.")},
                  {QAccessible::Alert, QStringLiteral("The report could not be sent.")}}));
}

// What a screen reader makes of elements that carry no role.
// clang-format off
class Tiles final : public ui::View {
public:
    ui::Element render(ui::RenderContext&) override {
        ui::Element tile = ui::div().set_id("heart-rate").flex_col().accessible_label("Heart rate")
            .child(ui::div().child("Heart rate"))
            .child(ui::div().set_id("heart-rate-status").accessible_label("Live").child("Live"));
        if (reading)
            tile.child(ui::div().set_id("heart-rate-bpm").accessible_label(*reading).child(*reading));
        return ui::div().set_id("root").size_full().flex_col()
            // A labelled box with one run of text is one line, read by its
            // label; a picture in it does not make it a group.
            .child(ui::div().set_id("counter").accessible_label("0 of 2000 characters")
                .child("0 / 2000"))
            .child(ui::div().set_id("profile").flex_row().accessible_label("Ann, signed in")
                .child(ui::div().size(px(8)).role(ui::Role::Image).accessible_label("Ann"))
                .child(ui::div().child("Ann")))
            // A labelled box with parts of its own is a group.
            .child(std::move(tile))
            // A labelled box with several runs of text is a group too.
            .child(ui::div().set_id("card").accessible_label("Recent sessions")
                .child(ui::div().child("Recent sessions"))
                .child(ui::div().child("Couldn't load sessions.")))
            // Plain text; blank text says nothing.
            .child(ui::div().child("ann@example.com")).child(ui::div().child("  "))
            // A button's caption is the button's.
            .child(ui::div().set_id("retry").role(ui::Role::Button).child("Try again"))
            // A combo box: its name, its value, and whether its list is open.
            .child(ui::div().set_id("theme").role(ui::Role::ComboBox).accessible_label("Theme")
                .accessible_value("System").accessible_selected(false).child("System"));
    }
    std::optional<std::string> reading;
};
// clang-format on

// Every node under `in`, depth first: its role, name and depth.
void outline(QAccessibleInterface* in, int depth,
             std::vector<std::tuple<QAccessible::Role, std::string, int>>& out) {
    for (int i = 0; i < in->childCount(); ++i) {
        QAccessibleInterface* c = in->child(i);
        EXPECT_EQ(c->parent(), in);
        out.emplace_back(c->role(), c->text(QAccessible::Name).toStdString(), depth);
        outline(c, depth + 1, out);
    }
}

TEST(AccessibleImplied, LabelsAndTextWithoutARoleAreReadAsTextOrGroups) {
    test_support::ensure_qt_app();
    auto view = std::make_shared<Tiles>();
    view->reading = "128 BPM";
    auto opened = ui::Window::open({}, view);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::unique_ptr<ui::Window> window = std::move(*opened);
    window->redraw_now();
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window->widget());
    ASSERT_NE(root, nullptr);

    std::vector<std::tuple<QAccessible::Role, std::string, int>> seen;
    outline(root, 0, seen);
    using R = QAccessible::Role;
    EXPECT_EQ(seen, (std::vector<std::tuple<QAccessible::Role, std::string, int>>{
                        {R::StaticText, "0 of 2000 characters", 0},
                        {R::StaticText, "Ann, signed in", 0},
                        {R::Graphic, "Ann", 1},
                        {R::Grouping, "Heart rate", 0},
                        {R::StaticText, "Live", 1},
                        {R::StaticText, "128 BPM", 1},
                        {R::Grouping, "Recent sessions", 0},
                        {R::StaticText, "Couldn't load sessions.", 1},
                        {R::StaticText, "ann@example.com", 0},
                        {R::Button, "Try again", 0},
                        {R::ComboBox, "Theme", 0},
                    }));

    QAccessibleInterface* theme = root->child(root->childCount() - 1);
    EXPECT_EQ(theme->text(QAccessible::Value), QStringLiteral("System"));
    // The desktop bridge carries no text value of its own: screen readers
    // read a combo box's choice from its text.
    QAccessibleTextInterface* choice = theme->textInterface();
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->text(0, choice->characterCount()), QStringLiteral("System"));
    EXPECT_EQ(choice->text(0, -1), QStringLiteral("System"));
    EXPECT_EQ(root->child(root->childCount() - 2)->textInterface(), nullptr);  // the button
    EXPECT_TRUE(theme->state().expandable);
    EXPECT_TRUE(theme->state().collapsed);
    EXPECT_FALSE(theme->state().selectable);

    // The tree follows the next frame: the reading goes, and its node with it.
    view->reading.reset();
    window->redraw();
    window->redraw_now();
    QAccessibleInterface* tile = root->child(2);
    ASSERT_EQ(tile->childCount(), 1);
    EXPECT_EQ(tile->child(0)->text(QAccessible::Name), QStringLiteral("Live"));
    window.reset();
}

}  // namespace accessible_test
}  // namespace
