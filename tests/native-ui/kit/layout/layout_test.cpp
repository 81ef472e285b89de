// Layout numbers of the window's screens: the overview stage's rail and
// padding classes, the centred content column, wrapping settings rows, the
// anchored option list, and the flex rules they rest on.
#include "native-ui/kit/layout/layout.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native-ui/kit/text/text.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace layout_test {

using ui::pct;
using ui::px;
using ui::rems;

// Each test gets its own fixture object, so the trees that lay() stores live exactly as long as
// the test that built them. Tests build an element tree, pass it to lay(), then read boxes by id
// through at() or query the returned layout directly.
class LayoutTest : public ::testing::Test {
  protected:
    // Runs before each test body, so the Qt application is set up ahead of any text being measured
    // by lay() or shape_line().
    void SetUp() override { test_support::ensure_qt_app(); }

    // Keeps the element tree alive, as the layout points into it.
    ui::LayoutTree lay(ui::Element root, ui::Size viewport, float scale = 1) {
        // Each root gets its own heap allocation, so its address stays put when held_ reallocates.
        // A test may therefore lay out several trees and still use the earlier results.
        held_.push_back(std::make_unique<ui::Element>(std::move(root)));
        // These values are what elements inherit when they set no text style of their own: the
        // pinned family at 13 px. The scale of 1 makes layout pixels equal device pixels, so edges
        // snap to whole numbers unless a test passes another scale.
        ui::LayoutInput input;
        input.viewport = viewport;
        input.scale_factor = scale;
        input.root_text.family = std::string(ui::kSystemUiFont);
        input.root_text.size = 13;
        // The result refers to the element just stored, not to the caller's argument, so it must
        // not outlive the fixture.
        return ui::layout(*held_.back(), input);
    }
    std::vector<std::unique_ptr<ui::Element>> held_;

    // An unknown id records a failure naming it and yields an all-zero rectangle, so the remaining
    // checks still run. It uses EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    static ui::Rect at(const ui::LayoutTree& tree, std::string_view id) {
        const auto b = tree.bounds_of(id);
        EXPECT_TRUE(b.has_value()) << id;
        return b.value_or(ui::Rect{});
    }
};

// The stage as the overview page builds it: header, then the stage row with
// its padded wrapper, the growing main column and the fixed rail.
// Element trees read best laid out as trees.
// clang-format off
ui::Element stage_tree(float window_width) {
    // The same value serves as the side padding and as the gap between main column and rail, so
    // crossing 1280 px moves three distances at once: 3 x 36 = 108 px becomes 3 x 56 = 168 px.
    const float pad = window_width < 1280 ? 36 : 56;
    return ui::div().set_id("root").flex_col().size_full().min_w(px(0))
        .child(ui::div().set_id("app-header").h(px(44)).flex_none().flex_row())
        .child(ui::div().set_id("stage").flex_row().justify_center().flex_1().w_full().min_h(px(0))
            .child(ui::div().set_id("wrapper").flex_row().size_full().max_w(px(1520))
                .padding_top(rems(0.5)).padding_bottom(px(32)).padding_x(px(pad)).gap(px(pad))
                .child(ui::div().set_id("stage-main").flex_col().flex_1().min_w(px(0)).h_full()
                    .overflow_y_scroll()
                    .child(ui::div().set_id("hero").flex_col().flex_1().padding_bottom(rems(1))
                        .child(ui::text("Ready to track").text_size(px(48)).line_height(px(56))))
                    .child(ui::div().set_id("week").h(px(600)).flex_none()))
                .child(ui::div().set_id("stage-rail").flex_col().flex_none().w(px(372)).h_full()
                    .overflow_y_scroll().gap(rems(1))
                    .child(ui::div().set_id("stage-standings").h(px(300)))
                    .child(ui::div().set_id("stage-sessions").h(px(300))))));
}

// The width goes to both the tree builder, which picks the padding, and the viewport. The two must
// agree for the expected numbers to hold.
TEST_F(LayoutTest, StageRailAndPaddingFollowTheWindowWidth) {
    struct Case {
        float width;
        float wrapper_x, main_x, main_w, rail_x;
    };
    // The main column gets what is left of the wrapper after two paddings, one gap and the 372 px
    // rail. The 1279 and 1280 rows straddle the breakpoint: one more pixel of window narrows the
    // column from 799 to 740. At 1920 the wrapper starts at (1920 - 1520) / 2 = 200.
    const Case cases[] = {
        {1040, 0, 36, 1040 - 72 - 36 - 372, 36 + 560 + 36},
        {1279, 0, 36, 1279 - 72 - 36 - 372, 36 + 799 + 36},
        {1280, 0, 56, 1280 - 112 - 56 - 372, 56 + 740 + 56},
        // Past 1520 px the wrapper stops growing and sits in the middle.
        {1920, 200, 256, 1520 - 112 - 56 - 372, 200 + 56 + 980 + 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto tree = lay(stage_tree(c.width), {c.width, 800});
        EXPECT_EQ(at(tree, "wrapper").x, c.wrapper_x);
        const ui::Rect main = at(tree, "stage-main");
        const ui::Rect rail = at(tree, "stage-rail");
        EXPECT_EQ(main.x, c.main_x);
        EXPECT_EQ(main.width, c.main_w);
        EXPECT_EQ(rail.x, c.rail_x);
        EXPECT_EQ(rail.width, 372);
        // Below the 44 px header, 8 px top and 32 px bottom padding.
        EXPECT_EQ(rail.y, 44 + 8);
        EXPECT_EQ(rail.height, 800 - 44 - 8 - 32);
        // Both columns ask for the full height of the wrapper's content box, 716 px here, so
        // neither follows its own content.
        EXPECT_EQ(main.height, rail.height);
        // The rail stacks its cards 1 rem apart.
        EXPECT_EQ(at(tree, "stage-sessions").y, rail.y + 300 + 16);
    }
}

TEST_F(LayoutTest, ScrollingColumnKeepsItsContentAndReportsTheOverflow) {
    // At 700 px the column is 700 - 44 - 8 - 32 = 616 px high, while its content needs at least 72
    // + 600 = 672 px. A window tall enough to hold both would leave nothing to overflow and the
    // last check would fail.
    const auto tree = lay(stage_tree(1040), {1040, 700});
    const ui::Rect main = at(tree, "stage-main");
    // The hero grows from a zero basis but never below its text; the week
    // section keeps its 600 px, so the column's content overflows it.
    const ui::Rect hero = at(tree, "hero");
    const ui::Rect week = at(tree, "week");
    // One 56 px text line plus 1 rem of bottom padding is the least the hero can be. The check is
    // a lower bound, so it also holds if the title wraps.
    EXPECT_GE(hero.height, 56 + 16);
    EXPECT_EQ(week.height, 600);
    EXPECT_EQ(week.y, hero.bottom());
    // The box and the extent of its content are separate values: bounds_of() gives the first, the
    // node carries the second. The assertion stops the test before a null node is dereferenced.
    const ui::LayoutNode* node = tree.find("stage-main");
    ASSERT_NE(node, nullptr);
    EXPECT_GE(node->content.height, hero.height + week.height);
    EXPECT_GT(node->content.height, main.height);
}

ui::Element content_column(float window_width) {
    // Unlike the stage, the breakpoint here changes only the inner padding. The column's outer
    // width depends on the window and the 520 px cap alone.
    const float pad = window_width < 680 ? 16 : 32;
    return ui::div().flex_col().size_full()
        .child(ui::div().set_id("main-scroll").flex_1().min_w(px(0)).min_h(px(0)).overflow_y_scroll()
            .child(ui::div().set_id("column").w_full().max_w(px(520)).margin_x(ui::automatic)
                .padding_x(px(pad)).padding_top(rems(1)).padding_bottom(rems(1.5))
                .child(ui::div().set_id("card").h(px(100)))));
}

TEST_F(LayoutTest, ContentColumnIsAtMost520PxAndCentred) {
    struct Case {
        float width;
        float column_x, column_w, card_x, card_w;
    };
    // Centring gives x = (width - 520) / 2 once the cap applies, and the card loses one padding on
    // each side. At 679 the padding is still 16, so the card is 520 - 32 = 488 wide; at 680 it is
    // 32, so the card starts at 80 + 32 = 112 and is 520 - 64 = 456 wide.
    const Case cases[] = {
        {420, 0, 420, 16, 388},
        {679, 80, 520, 96, 488},  // 79.5 snaps to the pixel grid
        {680, 80, 520, 112, 456},
        {1000, 240, 520, 272, 456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto tree = lay(content_column(c.width), {c.width, 600});
        const ui::Rect column = at(tree, "column");
        const ui::Rect card = at(tree, "card");
        EXPECT_EQ(column.x, c.column_x);
        EXPECT_EQ(column.width, c.column_w);
        EXPECT_EQ(card.x, c.card_x);
        EXPECT_EQ(card.width, c.card_w);
        // The card's top comes from the column's 1 rem top padding, which stays the same on both
        // sides of the breakpoint.
        EXPECT_EQ(card.y, 16);
    }
}

ui::Element settings_row(float width) {
    // The outer box fixes the row's width, so the tests vary the argument and leave the viewport
    // alone. The label can shrink to 70 px and the control cannot shrink, so with the 8 px gap one
    // line needs at least 238 px.
    return ui::div().flex_col().w(px(width))
        .child(ui::div().set_id("row").flex_row().flex_wrap().items_center().justify_between()
            .gap(rems(0.5)).min_h(px(44)).padding_y(rems(0.5))
            .child(ui::div().set_id("label").flex_1().min_w(px(70)).text_size(px(13))
                .font_weight(500).child("Theme"))
            .child(ui::div().set_id("control").w(px(160)).h(px(32)).flex_none()));
}

TEST_F(LayoutTest, SettingsRowMovesItsControlToTheNextLineWhenItDoesNotFit) {
    {
        const auto tree = lay(settings_row(400), {800, 600});
        const ui::Rect label = at(tree, "label"), control = at(tree, "control");
        EXPECT_EQ(label.x, 0);
        // The label grows into all the space left by the gap and the control, 232 px, which leaves
        // justify_between nothing to distribute.
        EXPECT_EQ(label.width, 400 - 8 - 160);
        EXPECT_EQ(control.x, 240);
        // One line: the 32 px control and 8 px of padding above and below
        // make the row taller than its 44 px minimum.
        EXPECT_EQ(control.y, 8);
        EXPECT_EQ(at(tree, "row").height, 48);
        EXPECT_EQ(label.y + label.height / 2, control.y + 16);  // centred
    }
    {
        // 70 + 8 + 160 > 230: the control wraps below the label, which then
        // takes the whole first line.
        const auto tree = lay(settings_row(230), {800, 600});
        const ui::Rect label = at(tree, "label"), control = at(tree, "control");
        EXPECT_EQ(label.width, 230);
        EXPECT_EQ(control.x, 0);
        // The 0.5 rem gap also separates wrapped lines, not just items on one line.
        EXPECT_GE(control.y, label.bottom() + 8);
        // From top to bottom: padding, label line, gap between lines, control, padding. The
        // label's height is read from the layout because it depends on the font, and the sum
        // exceeds the 44 px minimum even without it.
        EXPECT_EQ(at(tree, "row").height, 8 + label.height + 8 + 32 + 8);
    }
}

// Each row of the table is an independent tree that isolates one rule, and only the box named by
// its id is compared.
TEST_F(LayoutTest, FlexRules) {
    struct Case {
        const char* what;
        ui::Element tree;
        const char* id;
        // Position and size are relative to the window, and the tree's root sits at its origin.
        // Declared sizes include padding and border: a 200 px box with 10 px padding has 180 px of
        // content, so a 50% child is 90 px wide.
        ui::Rect expected;
    };
    auto box = [](const char* id) { return ui::div().set_id(id); };
    // Growing splits the 300 - 60 = 240 free pixels 1:2, so b starts at 80 and is 160 wide.
    // Shrinking must remove 100 px, shared 200:100 by basis: a ends at 133.33 and b would be 66.67
    // wide. Edges then snap, so b runs from 133 to 200. In the capped row, a stops at 50 and its
    // unused share goes to b. Wrapping needs 60 + 10 + 60 = 130 px in 100, so b starts at y = 60 +
    // 10.
    Case cases[] = {
        {"grow shares the free space by factor",
         ui::div().flex_row().w(px(300)).h(px(10))
             .child(box("a").grow(1)).child(box("b").grow(2)).child(box("c").w(px(60)).flex_none()),
         "b", {80, 0, 160, 10}},
        {"shrink weighs by basis",
         ui::div().flex_row().w(px(200)).h(px(10))
             .child(box("a").basis(px(200)).min_w(px(0))).child(box("b").basis(px(100)).min_w(px(0))),
         "b", {133, 0, 67, 10}},
        {"max width caps a growing item",
         ui::div().flex_row().w(px(300)).h(px(10))
             .child(box("a").grow(1).max_w(px(50))).child(box("b").grow(1)),
         "b", {50, 0, 250, 10}},
        {"space between puts the rest between items",
         ui::div().flex_row().justify_between().w(px(300)).h(px(10))
             .child(box("a").w(px(50))).child(box("b").w(px(50))).child(box("c").w(px(50))),
         "c", {250, 0, 50, 10}},
        {"items centred on the cross axis",
         ui::div().flex_row().items_center().w(px(100)).h(px(44)).child(box("a").size(px(28))),
         "a", {0, 8, 28, 28}},
        {"justify centre and padding",
         ui::div().flex_row().justify_center().items_center().w(px(46)).h(px(44)).padding_x(px(2))
             .child(box("a").size(px(10))),
         "a", {18, 17, 10, 10}},
        {"percent sizes of the content box",
         ui::div().w(px(200)).h(px(100)).padding(px(10)).child(box("a").w(pct(50)).h(pct(100))),
         "a", {10, 10, 90, 80}},
        {"absolute box with insets against the padding box",
         ui::div().w(px(200)).h(px(100)).border(1).padding(px(10))
             .child(box("a").absolute().inset(px(0))),
         "a", {1, 1, 198, 98}},
        {"absolute box with right and bottom insets",
         ui::div().w(px(200)).h(px(100))
             .child(box("a").absolute().right(px(8)).bottom(px(4)).size(px(20))),
         "a", {172, 76, 20, 20}},
        {"relative offset moves the box after layout",
         ui::div().w(px(200)).child(box("a").h(px(20)).top(px(10))).child(box("b").h(px(20))),
         "b", {0, 20, 200, 20}},
        {"relative offset on the moved box",
         ui::div().w(px(200)).child(box("a").h(px(20)).top(px(10))).child(box("b").h(px(20))),
         "a", {0, 10, 200, 20}},
        {"margins and gaps in a column",
         ui::div().flex_col().w(px(100)).gap(px(4))
             .child(box("a").h(px(10)).margin_bottom(px(6))).child(box("b").h(px(10))),
         "b", {0, 20, 100, 10}},
        {"auto margin pushes to the end",
         ui::div().flex_row().w(px(100)).h(px(10)).child(box("a").w(px(10)).margin_left(ui::automatic)),
         "a", {90, 0, 10, 10}},
        {"wrapping row starts a new line",
         ui::div().flex_row().flex_wrap().w(px(100)).gap(px(10))
             .child(box("a").size(px(60))).child(box("b").size(px(60))),
         "b", {0, 70, 60, 60}},
        {"min width 0 lets a long word shrink",
         ui::div().flex_row().w(px(50)).child(box("a").flex_1().min_w(px(0)).child("Supercalifragilistic")),
         "a", {0, 0, 50, 15}},
        {"display none takes no space",
         ui::div().flex_row().w(px(100)).h(px(10)).child(box("x").w(px(30)).hidden()).child(box("a").w(px(30))),
         "a", {0, 0, 30, 10}},
    };
    // The reference is not const because the tree is moved out of the case. The description, id
    // and expected rectangle are separate members and stay valid afterwards.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tree = lay(std::move(c.tree), {800, 600});
        const ui::Rect r = at(tree, c.id);
        EXPECT_NEAR(r.x, c.expected.x, 0.01);
        EXPECT_NEAR(r.y, c.expected.y, 0.01);
        EXPECT_NEAR(r.width, c.expected.width, 0.01);
        // A height of 15 in the table acts as a marker: the real value depends on font metrics, so
        // it is only required to be positive. All other heights are compared with the usual
        // tolerance.
        if (c.expected.height == 15) {
            EXPECT_GT(r.height, 0);  // one line of the 13 px text
        } else {
            EXPECT_NEAR(r.height, c.expected.height, 0.01);
        }
    }
}

// Counterpart of the table's long-word row, differing in the missing min_w(px(0)). Without that
// call a flex item is not shrunk below its longest unbreakable word.
TEST_F(LayoutTest, AutomaticMinimumKeepsLongWordsFromShrinking) {
    const auto tree = lay(ui::div().flex_row().w(px(50))
                              .child(ui::div().set_id("a").flex_1().child("Supercalifragilistic")),
                          {800, 600});
    // The item overflows its 50 px parent instead of being squeezed. The exact width depends on
    // the font, so the check is only a bound.
    EXPECT_GT(at(tree, "a").width, 50);
}

TEST_F(LayoutTest, TextWrapsClampsAndTruncates) {
    // The text has to be long enough to need at least three lines in 200 px and more than 400 px
    // on a single line, as the blocks below rely on both.
    const std::string body =
        "Open your phone after playing to sync steps. Tracking starts automatically when a game is "
        "recognized.";
    // A column stretches its child across, so the text box is 200 px wide whatever its text
    // measures. This is what forces the wrapping.
    auto column = [&](ui::Element text_box) {
        return ui::div().flex_col().w(px(200)).child(std::move(text_box));
    };
    {
        const auto tree = lay(column(ui::div().set_id("t").line_height(px(21)).child(body)), {800, 600});
        const ui::Rect r = at(tree, "t");
        EXPECT_EQ(r.width, 200);
        // How many lines result depends on where words break, so the test asks for at least three
        // and then for a whole multiple of the line height.
        EXPECT_GE(r.height, 3 * 21);
        EXPECT_EQ(static_cast<int>(r.height) % 21, 0);
    }
    {
        const auto tree = lay(column(ui::div().set_id("t").line_height(px(56)).line_clamp(2).child(body)),
                              {800, 600});
        // The block above showed that this text needs three or more lines at this width, so
        // exactly 112 px means the clamp took effect.
        EXPECT_EQ(at(tree, "t").height, 2 * 56);
    }
    {
        const auto tree = lay(column(ui::div().set_id("t").line_height(px(26)).truncate().child(body)),
                              {800, 600});
        EXPECT_EQ(at(tree, "t").height, 26);
        // Cutting the text to one line does not shrink the box, which still fills the column.
        EXPECT_EQ(at(tree, "t").width, 200);
    }
    {
        // No wrapping: the text keeps one line and sets its own width.
        const auto tree = lay(ui::div().flex_row().child(
                                  ui::div().set_id("t").line_height(px(20)).whitespace_nowrap().child(body)),
                              {2000, 600});
        EXPECT_EQ(at(tree, "t").height, 20);
        // Here the parent is a row, whose item takes its content's width instead of being
        // stretched. The 2000 px viewport leaves it room to do so.
        EXPECT_GT(at(tree, "t").width, 400);
    }
}

TEST_F(LayoutTest, TextWidthsComeFromThePinnedFont) {
    // DejaVu Sans at 13 px: the same numbers on every machine.
    const ui::Font font{std::string(ui::kSystemUiFont), 13, 400};
    const ui::ShapedLine line = ui::shape_line("Walkora", font, {});
    EXPECT_NEAR(line.width(), 51.875, 0.25);
    const auto tree = lay(ui::div().flex_row().child(ui::div().set_id("t").child("Walkora")), {800, 600});
    // Layout snaps box edges to whole pixels while shaping returns a fraction: 51.875 rounds to
    // 52, and one pixel either way is accepted.
    EXPECT_NEAR(at(tree, "t").width, std::round(line.width()), 1.0);
}

TEST_F(LayoutTest, AnchoredOptionListSitsBelowItsButtonInsideTheWindow) {
    struct Case {
        ui::Rect button;
        ui::Rect expected_list;
    };
    // The first list starts at y = 300 + 32 + 4 = 336. In the second case it would start at (700,
    // 596) and end at (860, 696), outside the 800 x 600 window, so it moves to x = 800 - 160 = 640
    // and y = 600 - 100 = 500.
    const Case cases[] = {
        // Button at (40, 300), 160 x 32: list 4 px below, as wide as the button.
        {{40, 300, 160, 32}, {40, 336, 160, 100}},
        // Near the bottom right, the list is moved back inside the window.
        {{700, 560, 160, 32}, {640, 500, 160, 100}},
    };
    for (const Case& c : cases) {
        // The cell links two parts of one tree: laying out the button writes its bounds, and the
        // placement callback reads them. Both must happen in that order within a single lay()
        // call. A new cell per case keeps the previous button's bounds from being used.
        auto cell = std::make_shared<ui::BoundsCell>();
        const ui::Element tree =
            ui::div().size_full()
                .child(ui::div().absolute().left(px(c.button.x)).top(px(c.button.y))
                    .size(px(c.button.width), px(c.button.height)).record_bounds(cell))
                .child(ui::div().absolute().inset(px(0))
                    .child(ui::anchored(
                        [cell]() -> std::optional<ui::AnchorPlacement> {
                            // Until the button has been measured there is nothing to attach to,
                            // and returning no placement leaves the list out of the layout.
                            if (!cell->bounds) return std::nullopt;
                            // The anchor point is the button's lower left corner moved down 4 px.
                            // The second value sets the list's width, which its own element leaves
                            // open.
                            return ui::AnchorPlacement{{cell->bounds->x, cell->bounds->bottom() + 4},
                                                       cell->bounds->width};
                        },
                        ui::div().set_id("preference-options").h(px(100)))));
        // The const tree is copied into the fixture. The copy shares the cell through its
        // shared_ptr, so the bounds recorded while laying it out are visible here.
        const auto laid = lay(tree, {800, 600});
        ASSERT_TRUE(cell->bounds);
        // The second button extends to x = 860, beyond the 800 px window, and its recorded bounds
        // are neither clipped nor moved. Only the list is pulled inside.
        EXPECT_EQ(*cell->bounds, c.button);
        EXPECT_EQ(at(laid, "preference-options"), c.expected_list);
        // The overlay is hit first, above everything else.
        const auto path = laid.hit_test({c.expected_list.x + 5, c.expected_list.y + 5});
        // Calling back() on an empty path would be undefined, so the test must stop here if
        // nothing was hit.
        ASSERT_FALSE(path.empty());
        // The path holds indexes into the layout's nodes, with the deepest box last.
        EXPECT_EQ(laid.nodes[static_cast<std::size_t>(path.back())].element->id, "preference-options");
    }
}

TEST_F(LayoutTest, AnchoredOverlayWithoutPlacementIsHidden) {
    const auto tree = lay(ui::div().size_full().child(ui::anchored(
                              [] { return std::optional<ui::AnchorPlacement>(); },
                              ui::div().set_id("list").h(px(10)))),
                          {100, 100});
    // A hidden overlay has no bounds at all, not an empty rectangle. The query bypasses at(),
    // which would record the missing box as a failure.
    EXPECT_FALSE(tree.bounds_of("list").has_value());
}

TEST_F(LayoutTest, EdgesSnapToDevicePixels) {
    // At scale 1.5, 10.2 px is 15.3 device pixels: it lands on 15 (10 px).
    const auto tree = lay(ui::div().w(px(100)).child(ui::div().set_id("a").margin_left(px(10.2f))
                                                        .w(px(20.1f)).h(px(5))),
                          {800, 600}, 1.5f);
    // Edges are snapped, not widths. The right edge is 10.2 + 20.1 = 30.3 px, or 45.45 device
    // pixels, which lands on 45, so the box runs from 10 to 30 px.
    const ui::Rect r = at(tree, "a");
    EXPECT_FLOAT_EQ(r.x * 1.5f, std::round(r.x * 1.5f));
    EXPECT_FLOAT_EQ(r.right() * 1.5f, std::round(r.right() * 1.5f));
    // The two checks above would accept any whole device pixel; this one pins the left edge to the
    // nearest.
    EXPECT_NEAR(r.x, 10.0f, 0.01);
}

TEST_F(LayoutTest, HitTestFindsTheDeepestBoxAndRespectsClipping) {
    // The inner box is 200 px wide in a 50 px clip, so 150 px of its bounds lie outside what is
    // shown. A hit test that looked at bounds alone would find it there.
    const ui::Element tree =
        ui::div().set_id("root").size_full()
            .child(ui::div().set_id("clip").w(px(50)).h(px(50)).overflow_hidden()
                .child(ui::div().set_id("wide").w(px(200)).h(px(20)).window_drag_area()));
    const auto laid = lay(tree, {300, 300});
    // Returns the id of the innermost box hit, or an empty string when the point hits nothing, so
    // a miss shows up as a plain mismatch.
    auto deepest = [&](ui::Point p) {
        const auto path = laid.hit_test(p);
        return path.empty() ? std::string() : laid.nodes[static_cast<std::size_t>(path.back())].element->id;
    };
    EXPECT_EQ(deepest({10, 10}), "wide");
    EXPECT_EQ(deepest({100, 10}), "root");  // clipped away
    // Inside the 50 px clip but below the child's 20 px height, so the clipping box itself is the
    // deepest hit.
    EXPECT_EQ(deepest({10, 40}), "clip");
}

// A clipping box with rounded corners shows nothing in the corners it cuts
// away, so a pointer there reaches what lies beneath, not the box nor its
// children; inside a border, the children end at the padding box's
// smaller radii.
TEST_F(LayoutTest, RoundedClipsAreNotHitInTheirCutAwayCorners) {
    // The card's outer radius is 20 and its border 4, so its children are clipped with radius 16.
    // The pill's huge radius is limited to 20, half its 40 px height. The square has rounded
    // corners but no overflow_hidden, which is what sets it apart from the other two.
    const ui::Element tree =
        ui::div().set_id("root").size_full()
            .child(ui::div().set_id("card").absolute().left(px(20)).top(px(20)).w(px(100)).h(px(60))
                .rounded(px(20)).border(4).overflow_hidden()
                .child(ui::div().set_id("card-fill").size_full()))
            .child(ui::div().set_id("pill").absolute().left(px(150)).top(px(20)).w(px(100)).h(px(40))
                .rounded(px(9999)).overflow_hidden()
                .child(ui::div().set_id("pill-fill").size_full()))
            .child(ui::div().set_id("square").absolute().left(px(20)).top(px(100)).w(px(40)).h(px(40))
                .rounded(px(12))
                .child(ui::div().set_id("square-fill").size_full()));
    const auto laid = lay(tree, {300, 300});
    struct Case {
        ui::Point at;
        const char* hit;
    };
    // Distances from the centre of the corner's curve decide. For the card's top left that centre
    // is (40, 40): (22, 22) is 25.5 away, beyond 20, so the root is hit; (25, 33) is 16.6 away,
    // between 16 and 20, so the card's border is hit; (30, 30) is 14.1 away, so the child is hit.
    // For the pill's left end the centre is (170, 40), which puts (152, 40) 18 away and inside.
    const Case cases[] = {
        {{22, 22}, "root"},        // top-left corner, cut away
        {{118, 78}, "root"},       // bottom-right corner, cut away
        {{118, 22}, "root"},       // top-right
        {{22, 78}, "root"},        // bottom-left
        {{25, 33}, "card"},        // inside the outer curve, outside the inner one
        {{30, 30}, "card-fill"},   // inside both curves
        {{70, 50}, "card-fill"},
        {{152, 22}, "root"},       // a pill's radii shrink to half its height
        {{200, 21}, "pill-fill"},
        {{152, 40}, "pill-fill"},
        {{21, 101}, "square-fill"},  // not clipping: its box stays square
    };
    for (const Case& c : cases) {
        const auto path = laid.hit_test(c.at);
        const std::string hit =
            path.empty() ? std::string() : laid.nodes[static_cast<std::size_t>(path.back())].element->id;
        // The point is printed with a failure because this loop sets no trace, and several rows
        // expect the same id.
        EXPECT_EQ(hit, c.hit) << c.at.x << "," << c.at.y;
    }
}
// clang-format on

}  // namespace layout_test
}  // namespace
