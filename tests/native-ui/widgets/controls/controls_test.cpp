// The shared controls: the three button variants' looks under the pointer,
// while held and focused by keyboard; disabled buttons; the command button;
// the status rows and the layout of rows that wrap.
#include "native-ui/widgets/controls/controls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace controls_test {

using native_ui::ButtonVariant;
using native_ui::StatusKind;
using root_view_fixture::Recorder;
using ui::px;

// Renders the shared controls on a surface without a window, feeds it pointer and key input, and
// reads the resulting styles and handlers back from its layout. A test stores a closure in the
// panel, runs a frame to get a layout, then alternates input and frames before each look at the
// result. The panel's root turns the focus action into a focus move, which is what lets Tab reach
// the buttons. Labels, headings and status rows are also built directly and checked as plain
// elements, with no frame at all.
class Panel final : public ui::View {
  public:
    // The root starts its children at the left edge instead of stretching them, and the box named
    // "elsewhere" gives the pointer a place to rest away from the control under test.
    ui::Element render(ui::RenderContext&) override {
        return ui::div()
            .set_id("root")
            .size_full()
            .flex_col()
            .items_start()
            .on_action<walkora_native_ui::FocusNext>(
                [](const walkora_native_ui::FocusNext&, ui::EventContext& cx) { cx.focus_next(); })
            .child(ui::div().set_id("elsewhere").h(px(40)).w(px(40)))
            .child(build());
    }
    // Called on each render, so it must be set before the first frame: an empty std::function
    // throws when called. The tests' closures capture by reference, so what they capture must live
    // until the last frame that uses them.
    std::function<ui::Element()> build;
};

class ControlsTest : public ::testing::Test {
  protected:
    // The theme lookup is installed before any test body runs, because both the controls and the
    // expected values in the tests take colours by name.
    void SetUp() override {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
        native_ui::register_root_actions();
        ui::clear_key_bindings();
        ui::bind_keys(native_ui::root_key_bindings());
        surface_.set_viewport({800, 400}, 1);
    }
    void TearDown() override { ui::clear_key_bindings(); }

    // Runs one full cycle, prepare and then frame_done. The tests call it between input and
    // reading a style, since they read the layout and not the input state.
    void frame() {
        surface_.prepare();
        surface_.frame_done();
    }
    // Sends the key down only, with no matching release; the frame that follows also brings in
    // pointer moves or blurs made just before.
    void press(std::string_view key) {
        surface_.input().key_down({ui::Keystroke::parse(key)});
        frame();
    }
    // The element must already be laid out, as the optional is dereferenced unchecked. A 40 by 40
    // box at 0, 0 gives the point 20, 20.
    ui::Point centre(std::string_view id) {
        const ui::Rect r = *surface_.bounds_of(id);
        return {r.x + r.width / 2, r.y + r.height / 2};
    }
    void click(std::string_view id) {
        const ui::Point at = centre(id);
        surface_.input().mouse_down({ui::MouseButton::Left, at, {}, 1});
        surface_.input().mouse_up({ui::MouseButton::Left, at, {}, 1});
        frame();
    }
    // The reference leads into the current layout, so the tests ask again after a frame instead of
    // keeping it. The id must exist in that layout.
    const ui::Style& style(std::string_view id) { return *surface_.layout().find(id)->style; }

    // Must stay declared before surface_, whose initialiser reads it: members are initialised in
    // the order of declaration.
    std::shared_ptr<Panel> panel_ = std::make_shared<Panel>();
    ui::Surface surface_{panel_};
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

ui::Rgba token(bool dark, const char* name) {
    return ui::theme_color(dark, name);
}

// Takes each case through rest, hover, press, release and keyboard focus, in that order, on the
// same button id.
TEST_F(ControlsTest, VariantsLookTheirPartHoveredPressedAndFocusedByKeyboard) {
    struct Case {
        ButtonVariant variant;
        bool dark;
        const char* background;
        const char* hovered;
        float hovered_opacity;
        const char* pressed;
        // Held as a colour, not a name, and looked up while the table is built. The light cases
        // expect the text colour and the dark one the tint.
        ui::Rgba ring;
    };
    const std::vector<Case> cases = {
        {ButtonVariant::Primary, false, "tint", "tint", 0.88f, "tint", token(false, "text")},
        {ButtonVariant::Secondary, false, "backgroundDim", "surfaceOverlay", 1.0f, "surfaceOverlay",
         token(false, "text")},
        {ButtonVariant::Quiet, false, "transparent", "backgroundDim", 1.0f, "surfaceOverlay",
         token(false, "text")},
        {ButtonVariant::Quiet, true, "transparent", "backgroundDim", 1.0f, "surfaceOverlay",
         token(true, "tint")},
    };
    for (const Case& c : cases) {
        // Packs both parts of the case into one number: a variant with the value 2 in dark mode is
        // traced as 21.
        SCOPED_TRACE(static_cast<int>(c.variant) * 10 + c.dark);
        panel_->build = [&] {
            return native_ui::text_button("save", "Save", c.variant, false, 5, c.dark);
        };
        // Swapping the closure tells the surface nothing, so a new render has to be asked for.
        surface_.redraw();
        frame();
        // The pointer is off the button here, because the previous round left it on "elsewhere".
        // std::get also requires the background to be a plain colour, as it throws for any other
        // alternative.
        EXPECT_EQ(std::get<ui::Rgba>(style("save").background), token(c.dark, c.background));
        EXPECT_EQ(style("save").opacity, 1.0f);
        EXPECT_EQ(style("save").border.top, 1.0f);

        surface_.input().mouse_move({centre("save"), std::nullopt, {}});
        frame();
        EXPECT_EQ(std::get<ui::Rgba>(style("save").background), token(c.dark, c.hovered));
        EXPECT_EQ(style("save").opacity, c.hovered_opacity);
        EXPECT_EQ(surface_.input().cursor(), ui::Cursor::Pointer);

        surface_.input().mouse_down({ui::MouseButton::Left, centre("save"), {}, 1});
        frame();
        EXPECT_EQ(std::get<ui::Rgba>(style("save").background), token(c.dark, c.pressed));
        // The pressed opacity is the same for all variants. For the primary one it is the only
        // sign of the press, since its background stays the tint while opacity goes from 1 to 0.88
        // to 0.76.
        EXPECT_EQ(style("save").opacity, 0.76f);
        surface_.input().mouse_up({ui::MouseButton::Left, centre("save"), {}, 1});
        frame();
        // Focused by the click: no ring.
        EXPECT_EQ(style("save").border.top, 1.0f);

        surface_.input().mouse_move({centre("elsewhere"), std::nullopt, {}});
        // The click left the button focused, so focus is dropped first; Tab then has to bring it
        // back by keyboard, which is the case that shows the ring.
        surface_.input().blur();
        press("tab");
        EXPECT_EQ(style("save").border.top, 2.0f);
        EXPECT_EQ(style("save").border_color, c.ring);
        // The next case expects a border of 1 at rest, so no keyboard focus may be left behind.
        surface_.input().blur();
    }
}

TEST_F(ControlsTest, DisabledButtonsAreDimmedInertAndSkippedByTab) {
    for (const ButtonVariant variant :
         {ButtonVariant::Primary, ButtonVariant::Secondary, ButtonVariant::Quiet}) {
        SCOPED_TRACE(static_cast<int>(variant));
        recorder_->sent.clear();
        // The disabled button asks for tab index 3 and the enabled one for 4, so Tab would reach
        // "check" first if disabling did not take it out of the order.
        panel_->build = [&] {
            return ui::div()
                .flex_col()
                .child(native_ui::row_command_button("check", "Check", recorder_,
                                                     host::UiCommand::CheckConnection{}, variant,
                                                     true, 3, false))
                .child(native_ui::text_button("after", "After", variant, false, 4, false));
        };
        surface_.redraw();
        frame();
        const ui::Element& element = *surface_.layout().find("check")->element;
        // Disabling replaces the requested index 3 with -1.
        EXPECT_EQ(element.handlers->tab_index, -1);
        EXPECT_EQ(element.style.opacity, 0.5f);
        EXPECT_FALSE(element.handlers->has_looks());
        EXPECT_TRUE(element.handlers->click.empty());
        EXPECT_TRUE(element.handlers->actions.empty());
        EXPECT_TRUE(element.handlers->accessibility->disabled);

        // Hover and click are both tried: the opacity must stay at 0.5 and the cursor must not
        // turn into a pointer.
        surface_.input().mouse_move({centre("check"), std::nullopt, {}});
        click("check");
        EXPECT_EQ(style("check").opacity, 0.5f);
        EXPECT_EQ(surface_.input().cursor(), ui::Cursor::Default);
        surface_.input().blur();
        press("tab");
        EXPECT_TRUE(surface_.input().focused().has_value());
        EXPECT_EQ(surface_.layout().find("after")->element->handlers->tab_index, 4);
        EXPECT_EQ(style("after").border.top, 2.0f) << "Tab passes the disabled button";
        // Focus is on "after", a plain text button with no command, so anything recorded could
        // only have come from the disabled one.
        press("enter");
        EXPECT_TRUE(recorder_->sent.empty());
        surface_.input().blur();
    }
}

TEST_F(ControlsTest, CommandButtonSendsOnClickEnterAndSpace) {
    panel_->build = [&] {
        return native_ui::row_command_button("check", "Check", recorder_,
                                             host::UiCommand::CheckConnection{},
                                             ButtonVariant::Secondary, false, 3, false);
    };
    // The click needs bounds, so one frame has to run first.
    frame();
    click("check");
    // Dropping the focus gained by the click makes Tab start afresh, and this button is the only
    // tab stop in the panel.
    surface_.input().blur();
    press("tab");
    press("enter");
    press("space");
    // One command each for the click, Enter and Space. A key that sent twice or not at all would
    // change the total.
    ASSERT_EQ(recorder_->sent.size(), 3u);
    for (const host::UiCommand& command : recorder_->sent)
        EXPECT_TRUE(std::holds_alternative<host::UiCommand::CheckConnection>(command.value));
    const ui::Element& element = *surface_.layout().find("check")->element;
    EXPECT_EQ(element.handlers->accessibility->label, "Check");
    EXPECT_EQ(element.handlers->accessibility->role, ui::Role::Button);
}

TEST_F(ControlsTest, StatusRowsByKind) {
    struct Case {
        StatusKind kind;
        const char* glyph;
        const char* glyph_color;
        const char* text_color;
        ui::Role role;
        ui::Live live;
    };
    // Information dims glyph and message alike, while an error colours only the glyph and leaves
    // the message in the normal text colour.
    const std::vector<Case> cases = {
        {StatusKind::Information, "i", "textDim", "textDim", ui::Role::Status, ui::Live::Polite},
        {StatusKind::Error, "!", "error", "text", ui::Role::Alert, ui::Live::Assertive},
    };
    for (const bool dark : {false, true}) {
        for (const Case& c : cases) {
            const ui::Element row = native_ui::status_text("msg", "Saved", c.kind, dark);
            EXPECT_EQ(row.handlers->accessibility->role, c.role);
            EXPECT_EQ(row.handlers->accessibility->live_setting(), c.live);
            // Stops the test before the indexing below if the row is not exactly a glyph part and
            // a message part.
            ASSERT_EQ(row.children.size(), 2u);
            // The glyph's text sits one level deeper than its colour: the first child carries the
            // style and its own child the character.
            EXPECT_EQ(row.children[0].children.at(0).text, c.glyph);
            EXPECT_EQ(row.children[0].style.text.color, token(dark, c.glyph_color));
            EXPECT_EQ(row.children[1].style.text.color, token(dark, c.text_color));
        }
    }
}

TEST_F(ControlsTest, LongContentWrapsInsideItsCell) {
    std::string words;
    // Twelve characters repeated 80 times make 960, far more than one line of the row can hold.
    for (int i = 0; i < 80; ++i) words += "walking pad ";
    panel_->build = [&] {
        return ui::div()
            .w(px(800))
            .flex_col()
            .child(native_ui::status_text("status", words, StatusKind::Error, false))
            .child(ui::div().w(px(160)).child(native_ui::settings_row(
                "Heart-rate strap",
                native_ui::text_button("row-control", "Connect device", ButtonVariant::Secondary,
                                       false, 1, false))));
    };
    frame();
    const ui::Rect row = *surface_.bounds_of("status");
    // The parent is 800 wide, so a width of at most 720 has to come from the row itself.
    EXPECT_LE(row.width, 720.0f);
    const ui::LayoutNode& status = *surface_.layout().find("status");
    // Children are stored as indices into the layout's node list, not as pointers, hence the
    // lookup through nodes.
    const ui::Rect glyph =
        surface_.layout().nodes[static_cast<std::size_t>(status.children[0])].bounds;
    const ui::Rect message =
        surface_.layout().nodes[static_cast<std::size_t>(status.children[1])].bounds;
    EXPECT_GT(message.height, 40.0f) << "the message wraps";
    EXPECT_LE(glyph.width, 12.0f) << "the glyph keeps its size";
    EXPECT_LE(message.x + message.width, row.x + row.width);

    // The control moves below the label.
    const ui::Rect control = *surface_.bounds_of("row-control");
    const ui::LayoutNode& control_node = *surface_.layout().find("row-control");
    // The label has no id to search for here, so it is reached as the first child of the control's
    // parent.
    const ui::Rect label =
        surface_.layout()
            .nodes[static_cast<std::size_t>(
                surface_.layout().nodes[static_cast<std::size_t>(control_node.parent)].children[0])]
            .bounds;
    // Comparing with the label's bottom edge proves a move to the next line: a label at y 0 with
    // height 20 needs the control at y 20 or lower.
    EXPECT_GE(control.y, label.y + label.height);
}

TEST_F(ControlsTest, LabelsAndHeadingsAreNamedByTheirText) {
    EXPECT_EQ(native_ui::field_label("Email", false).id, "field-label-Email");
    // The second argument does not enter the id, so the id comes out the same for both of its
    // values.
    EXPECT_EQ(native_ui::field_label("Email", true).id, native_ui::field_label("Email", false).id);
    const ui::Element heading = native_ui::section_heading("Account");
    EXPECT_EQ(heading.id, "section-heading-Account");
    EXPECT_EQ(heading.handlers->accessibility->role, ui::Role::Heading);
    EXPECT_EQ(heading.handlers->accessibility->heading_level, 2);
}

}  // namespace controls_test
}  // namespace
