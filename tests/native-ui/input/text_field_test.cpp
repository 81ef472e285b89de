// A text field drawn on an offscreen surface and driven through the
// window's input dispatch: key bindings and the in-memory clipboard, typed
// text and input-method composition, scrolling that keeps the caret in the
// box, presses, Shift-presses and drags, the platform's geometry answers,
// accessibility data, and the events the root view hears.
#include "native-ui/input/text_field.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QInputMethodQueryEvent>
#include <QPainter>
#include <QWidget>
#include <cmath>

#include "native-ui/input/actions.hpp"
#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/platform/clipboard.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace text_field_test {

using input::ByteRange;
using input::TextField;
using input::TextFieldKind;

// The root view: one field in a column of a fixed width.
class Host final : public ui::View {
  public:
    Host(std::shared_ptr<TextField> f, float width) : field(std::move(f)), width_(width) {}
    // The field is held as a child view, so its text, selection and scroll live in the shared
    // TextField and outlast each rebuilt element tree. The host adds only the width limit that
    // makes long text scroll.
    ui::Element render(ui::RenderContext&) override {
        return ui::div().set_id("root").w(ui::px(width_)).flex_col().child(ui::view(field));
    }
    std::shared_ptr<TextField> field;

  private:
    float width_;
};

// Fixture that owns one field, its root view and an offscreen surface. A test calls make() before
// the helpers, since they dereference what make() creates, and the helpers that send input paint a
// frame afterwards, so geometry and pixels read next belong to the new state.
class TextFieldTest : public ::testing::Test {
  protected:
    // The clipboard and key bindings are shared by the whole process, so each test installs its
    // own clipboard and clears the bindings before adding the text input ones. Bindings left over
    // from elsewhere would otherwise also react to the keys sent here.
    void SetUp() override {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
        clipboard_ = ui::platform::make_memory_clipboard();
        ui::set_clipboard(clipboard_);
        input::register_text_input_actions();
        ui::clear_key_bindings();
        ui::bind_keys(input::text_input_key_bindings());
    }
    void TearDown() override { ui::clear_key_bindings(); }

    // A field of `kind` in a column `width` px wide, laid out and painted once.
    void make(TextFieldKind kind, float width = 300, std::string placeholder = "you@example.com",
              bool paint = true) {
        // Calling make() again within a test starts over with a new field and surface, while the
        // clipboard and key bindings stay. The new field has no focus until the test gives it.
        field_ = TextField::create(std::move(placeholder), kind, false);
        host_ = std::make_shared<Host>(field_, width);
        surface_ = std::make_unique<ui::Surface>(host_);
        surface_->set_viewport({400, 200}, 1);
        // Both branches of the conditional must have the same type, hence the cast to void. With
        // `paint` false the surface is laid out, so elements have bounds, but no text line has
        // been painted yet.
        paint ? frame() : void(surface_->prepare());
    }
    // Runs one whole frame: layout, painting, then frame_done(), after which frame_pending() is
    // false until something asks for another. Ending the painter first makes sure all drawing has
    // reached the image before it is kept for pixel().
    void frame() {
        surface_->prepare();
        // A new QImage has undefined content, so a pixel means something only where the surface
        // has drawn. The size equals the viewport at scale 1, so one layout px is one image pixel.
        QImage img(400, 200, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        surface_->paint(p, {0, 0, 400, 200});
        p.end();
        surface_->frame_done();
        image_ = img;
    }
    // Packs the colour as 0xRRGGBBAA with alpha forced to FF, so it compares directly with opaque
    // theme colours. Coordinates are cut, not rounded: x 12.9 reads column 12. The widening to 32
    // unsigned bits comes before the shift because a red of 128 or more shifted by 24 would not
    // fit a signed int.
    ui::Rgba pixel(float x, float y) const {
        const QRgb c = image_.pixel(static_cast<int>(x), static_cast<int>(y));
        return ui::rgba((static_cast<std::uint32_t>(qRed(c)) << 24) |
                        (static_cast<std::uint32_t>(qGreen(c)) << 16) |
                        (static_cast<std::uint32_t>(qBlue(c)) << 8) | 0xFF);
    }
    ui::Input& input() { return surface_->input(); }
    // Sends a named keystroke such as "ctrl-shift-left" with no character set here, which suits
    // bindings; type() is the helper for letters.
    void key(std::string_view keystroke) {
        input().key_down({ui::Keystroke::parse(keystroke)});
        frame();
    }
    // Sends one key per byte, so it handles ASCII only; letters of several bytes go in through the
    // input handler in the tests below. The space needs its name for parsing but still carries " "
    // as its character. A frame after every letter lets the scroll offset follow step by step.
    void type(std::string_view text) {
        for (const char c : text) {
            ui::Keystroke k = ui::Keystroke::parse(c == ' ' ? "space" : std::string(1, c));
            k.key_char = std::string(1, c);
            input().key_down({k});
            frame();
        }
    }
    // The text line's rectangle as of the last paint, without padding and border. The optional is
    // dereferenced unchecked, so a frame must have been painted first.
    ui::Rect box() const { return *field_->last_bounds(); }
    // The whole element's rectangle, padding and border included. It comes from the layout, so
    // prepare() without painting is enough.
    ui::Rect field_box() const { return *surface_->bounds_of(input::element_id(field_->kind())); }
    // A point on the painted line at byte `index` of the shown text.
    ui::Point at_index(std::size_t index) const {
        // x_for_index() measures from the start of the unscrolled line, so the box's left edge is
        // added and the scroll offset taken away: left 20, x 50 and scroll 10 give 60. The middle
        // of the line's height keeps the point clear of the zones above and below, where a press
        // jumps to an end of the text.
        return {box().left() + field_->last_line()->x_for_index(index) - field_->scroll_x(),
                box().top() + box().height / 2};
    }
    // Leaves the button down, so a drag() that follows extends the selection until release() is
    // called. The last value is a click count of one.
    void press(ui::Point p, bool shift = false) {
        ui::Modifiers m;
        m.shift = shift;
        input().mouse_down({ui::MouseButton::Left, p, m, 1});
        frame();
    }
    void release(ui::Point p) {
        input().mouse_up({ui::MouseButton::Left, p, {}, 1});
        frame();
    }
    void drag(ui::Point p) {
        input().mouse_move({p, ui::MouseButton::Left, {}});
        frame();
    }
    // Looks the element up in the current layout on each call. A change to the field therefore
    // shows here only after another frame has rendered it.
    const ui::Accessibility& accessibility() const {
        return *surface_->layout()
                    .find(input::element_id(field_->kind()))
                    ->element->handlers->accessibility;
    }
    // Gives nullopt both when the clipboard holds nothing and when its item carries no text.
    std::optional<std::string> clipboard_text() const {
        const auto item = ui::read_from_clipboard();
        return item ? item->text() : std::nullopt;
    }

    std::shared_ptr<ui::platform::Clipboard> clipboard_;
    std::shared_ptr<TextField> field_;
    std::shared_ptr<Host> host_;
    std::unique_ptr<ui::Surface> surface_;
    QImage image_;
};

TEST_F(TextFieldTest, BeforeTheFirstPaintThereIsNoGeometry) {
    make(TextFieldKind::Email, 300, "you@example.com", false);
    EXPECT_FALSE(field_->bounds_for_range({0, 0}, {0, 0, 100, 22}));
    EXPECT_FALSE(field_->utf16_index_at_point({20, 20}));
    // set_text() leaves the caret at the end, here byte 11, so finding it at 0 below proves that
    // the press moved it.
    field_->set_text("hello@x.org");
    input().focus(field_->focus_handle());
    // Lays the field out again without painting: the press can then hit the element although there
    // is no line to measure against.
    surface_->prepare();
    // A press before the field was ever painted puts the caret at 0.
    input().mouse_down({ui::MouseButton::Left, {250, field_box().top() + 20}, {}, 1});
    EXPECT_EQ(field_->model().selection(), (ByteRange{0, 0}));
}

TEST_F(TextFieldTest, AnEmptyFieldAnswersIndexZeroAndPlacesTheCandidateWindow) {
    make(TextFieldKind::Email);
    input().focus(field_->focus_handle());
    frame();
    ui::Rect bounds;
    ui::InputHandler* handler = input().focused_input_handler(&bounds);
    // The field itself is the handler, so this pointer stays good through the typing below, as
    // long as field_ is not replaced.
    ASSERT_EQ(handler, field_.get());
    EXPECT_EQ(bounds, box());  // the line's box, inside the padding and border

    // Over the placeholder's glyphs: index 0 of the (empty) text.
    EXPECT_EQ(handler->utf16_index_at_point(at_index(3)), 0u);
    // The input method's lookup is exact: a point 3 px above the line has no character under it
    // and gets no answer, whereas a mouse press above the line places the caret at 0.
    EXPECT_FALSE(handler->utf16_index_at_point({box().left() + 5, box().top() - 3}));
    // With no text there is no glyph to measure, so the answer is a rectangle of zero width and
    // full line height at the left edge, enough to anchor a candidate window.
    const ui::Rect candidate = *handler->bounds_for_range({0, 0}, box());
    EXPECT_EQ(candidate, (ui::Rect{box().left(), box().top(), 0, box().height}));
    EXPECT_EQ(field_->index_for_point(at_index(3)), 0u);

    type("ab");
    // The range counts UTF-16 units and at_index() counts bytes; the two agree here because "ab"
    // is ASCII.
    const ui::Rect over_b = *handler->bounds_for_range({1, 2}, box());
    EXPECT_FLOAT_EQ(over_b.x, at_index(1).x);
    EXPECT_FLOAT_EQ(over_b.right(), at_index(2).x);
    const ui::Point inside_b{(at_index(1).x + at_index(2).x) / 2, at_index(1).y};
    EXPECT_EQ(handler->utf16_index_at_point(inside_b), 1u);
    // Right of the last letter there is again no character, so the exact lookup answers nothing
    // instead of choosing the nearest one.
    EXPECT_FALSE(handler->utf16_index_at_point({box().right() - 2, at_index(0).y}));
}

TEST_F(TextFieldTest, TypingPastTheEdgeKeepsTheCaretAtTheRightEdge) {
    make(TextFieldKind::Feedback, 100);
    input().focus(field_->focus_handle());
    frame();
    const float width = box().width;
    bool scrolled = false;
    for (int i = 0; i < 15; ++i) {
        type("m");
        const ui::ShapedLine& line = *field_->last_line();
        const float caret_x = line.x_for_index(field_->text().size());
        // The view stays still while the caret's bar fits and afterwards scrolls by just the
        // excess. With a 74 px box, a caret at 80 and a bar of 1.5 px, that is 80 + 1.5 - 74 =
        // 7.5.
        if (caret_x + input::kCaretWidth > width) {
            scrolled = true;
            EXPECT_NEAR(field_->scroll_x(), caret_x + input::kCaretWidth - width, 0.01) << i;
        } else {
            EXPECT_EQ(field_->scroll_x(), 0) << i;
        }
    }
    // Makes sure the fifteen letters really overflowed the box; with a very narrow font the loop
    // would otherwise check only the unscrolled case.
    ASSERT_TRUE(scrolled);

    // Deleting at the end: the end of the line stays at the right edge.
    key("backspace");
    // The line is now one letter shorter, so keeping the old offset would leave a gap at the
    // right. The offset shrinks with the text.
    const float w = field_->last_line()->width();
    EXPECT_NEAR(field_->scroll_x(), w + input::kCaretWidth - width, 0.01);
    // A move inside the visible part leaves the view alone; home scrolls back.
    const float before = field_->scroll_x();
    // The caret moves one letter left of the right edge and is still visible, so the offset must
    // not change by even a fraction.
    key("left");
    EXPECT_EQ(field_->scroll_x(), before);
    key("home");
    EXPECT_EQ(field_->scroll_x(), 0);
}

TEST_F(TextFieldTest, ScrollOffsets) {
    struct Case {
        const char* name;
        // All in px: the offset before this call, the caret's x within the unscrolled line, the
        // line's width and the box's width.
        float previous, caret, line, box;
        // True when the line on show is the placeholder, which stays at offset 0 even if it is
        // wider than the box.
        bool empty;
        float expected;
    };
    // The caret's bar is 1.5 px wide. A caret at 120 in a box of 100 needs 120 + 1.5 - 100 = 21.5.
    // A line of 120 has the same 21.5 as its largest offset, so a previous 80 is pulled back to it
    // although the caret at 100 was visible. A caret at 10 left of an offset of 30 sets the offset
    // to 10 itself.
    const Case cases[] = {
        {"fits", 0, 40, 50, 100, false, 0},
        {"caret past the right edge", 0, 120, 150, 100, false, 21.5f},
        {"caret left of the view", 30, 10, 150, 100, false, 10},
        {"caret inside the view", 30, 60, 150, 100, false, 30},
        {"never past the end plus the caret", 80, 100, 120, 100, false, 21.5f},
        {"negative start", -5, 10, 150, 100, false, 0},
        {"a box of no width", 30, 60, 150, 0, false, 0},
        {"a wide placeholder", 30, 0, 300, 100, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(input::scroll_for_caret(c.previous, c.caret, c.line, c.box, c.empty),
                        c.expected)
            << c.name;
    }
}

TEST_F(TextFieldTest, PressesDragsAndShiftPresses) {
    make(TextFieldKind::Email);
    field_->set_text("abcdefgh");
    frame();
    press(at_index(6));
    EXPECT_TRUE(input().is_focused(field_->focus_handle()));
    EXPECT_EQ(field_->model().selection(), (ByteRange{6, 6}));
    release(at_index(6));

    // A selection that runs forward, then Shift-press before its fixed end.
    press(at_index(2));
    // The press fixed one end at byte 2 and the drag carries the other to 5, so the selection is
    // not reversed.
    drag(at_index(5));
    release(at_index(5));
    EXPECT_EQ(field_->model().selection(), (ByteRange{2, 5}));
    EXPECT_FALSE(field_->model().reversed());
    // Byte 2 stays fixed while the moving end jumps from 5 to 1. The range is stored low to high,
    // giving {1, 2}, and reversed() records that the caret is at the low end.
    press(at_index(1), true);
    EXPECT_EQ(field_->model().selection(), (ByteRange{1, 2}));
    EXPECT_TRUE(field_->model().reversed());

    // A release outside ends the drag: later moves change nothing.
    release({390, 190});
    EXPECT_FALSE(field_->selecting());
    drag(at_index(7));
    EXPECT_EQ(field_->model().selection(), (ByteRange{1, 2}));

    // Above the line: 0; below it: the end. A double click only places.
    press({at_index(4).x, field_box().top() + 2});
    EXPECT_EQ(field_->model().selection(), (ByteRange{0, 0}));
    press({at_index(4).x, field_box().bottom() - 2});
    EXPECT_EQ(field_->model().selection(), (ByteRange{8, 8}));
    input().mouse_down({ui::MouseButton::Left, at_index(3), {}, 2});
    EXPECT_EQ(field_->model().selection(), (ByteRange{3, 3}));
}

TEST_F(TextFieldTest, APressForgetsTheLastEdit) {
    make(TextFieldKind::Email);
    input().focus(field_->focus_handle());
    type("ab");
    // The caret is already at 2, so the selection does not change. The press alone must separate
    // "c" from "ab", so that undo takes back just the last letter.
    press(at_index(2));
    type("c");
    key("ctrl-z");
    EXPECT_EQ(field_->text(), "ab");
}

TEST_F(TextFieldTest, ADisabledFieldIgnoresPresses) {
    make(TextFieldKind::Email);
    field_->set_text("abc");
    field_->set_disabled(true);
    frame();
    EXPECT_FALSE(field_->focus_handle().tab_stop());
    press(at_index(1));
    EXPECT_FALSE(input().is_focused(field_->focus_handle()));
    EXPECT_FALSE(field_->selecting());
    // The caret is where set_text() put it. Had the press got through, it would be at 1.
    EXPECT_EQ(field_->model().selection(), (ByteRange{3, 3}));
    EXPECT_EQ(surface_->layout().find("email-field")->opacity, 0.5f);
    EXPECT_TRUE(accessibility().disabled);
    // A disabled field offers no set-value action to assistive tools, so they cannot edit what the
    // keyboard and mouse cannot. It comes back once the field is enabled and rendered again.
    EXPECT_FALSE(accessibility().set_value);

    field_->set_disabled(false);
    frame();
    EXPECT_TRUE(field_->focus_handle().tab_stop());
    EXPECT_TRUE(accessibility().set_value);
}

TEST_F(TextFieldTest, AReadOnlyFieldMovesButDoesNotEdit) {
    make(TextFieldKind::Email);
    field_->set_text("ab@x");
    field_->set_read_only(true);
    frame();
    // Unlike a disabled field, a read-only one takes focus, moves its caret and lets text be
    // selected and copied.
    press(at_index(1));
    EXPECT_TRUE(input().is_focused(field_->focus_handle()));
    key("shift-right");
    EXPECT_EQ(field_->model().selection(), (ByteRange{1, 2}));
    key("ctrl-c");
    EXPECT_EQ(clipboard_text(), "b");
    // "b" is still selected, so a backspace that got through would leave "a@x".
    for (const char* k : {"backspace", "delete", "ctrl-x", "ctrl-v", "ctrl-z"}) key(k);
    type("z");
    EXPECT_EQ(field_->text(), "ab@x");
    EXPECT_FALSE(field_->accepts_text_input());
    EXPECT_TRUE(accessibility().read_only);
    EXPECT_FALSE(accessibility().set_value);
}

TEST_F(TextFieldTest, ClipboardThroughTheKeyBindings) {
    make(TextFieldKind::Feedback);
    input().focus(field_->focus_handle());
    type("one two");
    // From the end of "one two" this selects back to the start of the last word, byte 4, so the
    // space before it stays behind after the cut.
    key("ctrl-shift-left");
    key("ctrl-x");
    EXPECT_EQ(clipboard_text(), "two");
    EXPECT_EQ(field_->text(), "one ");
    key("home");
    key("ctrl-v");
    EXPECT_EQ(field_->text(), "twoone ");
    // The field holds a single line, so a pasted line break becomes a space instead of being kept
    // or dropped.
    ui::write_to_clipboard(ui::ClipboardItem::plain_text("a\nb"));
    key("end");
    key("ctrl-v");
    EXPECT_EQ(field_->text(), "twoone a b");

    // A code field never writes the clipboard, but takes a pasted code.
    make(TextFieldKind::OneTimeCode);
    input().focus(field_->focus_handle());
    // The spaces are dropped and the digits cut to six: "12 34 56 78" becomes "12345678" and then
    // "123456".
    ui::write_to_clipboard(ui::ClipboardItem::plain_text("12 34 56 78"));
    key("ctrl-v");
    EXPECT_EQ(field_->text(), "123456");
    key("ctrl-a");
    key("ctrl-c");
    key("ctrl-x");
    // The clipboard still has the text written before the paste, spaces included, which shows that
    // neither copy nor cut touched it. The refused cut also leaves the field's text whole.
    EXPECT_EQ(clipboard_text(), "12 34 56 78");
    EXPECT_EQ(field_->text(), "123456");
}

TEST_F(TextFieldTest, APreeditThenItsCommitIsOneUndoStep) {
    make(TextFieldKind::Email);
    input().focus(field_->focus_handle());
    type("ab");
    // Puts the caret between the letters, so the composition has text on both sides and a wrong
    // replacement range would show.
    key("left");
    ui::InputHandler* handler = input().focused_input_handler();
    ASSERT_NE(handler, nullptr);
    handler->replace_and_mark_text(std::nullopt, "c", std::nullopt);
    frame();
    // With no range given, the new composition replaces the marked "c" instead of adding to it:
    // the text is "aceb", not "acceb", and units 1 to 3 are marked.
    handler->replace_and_mark_text(std::nullopt, "ce", std::nullopt);
    frame();
    EXPECT_EQ(handler->marked_range_utf16(), (ui::Utf16Range{1, 3}));
    EXPECT_EQ(field_->text(), "aceb");
    handler->replace_text_from_input(std::nullopt, "\xC3\xA7");  // ç
    frame();
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one: joined together, "\xA7b" would be read as a single escape.
    EXPECT_EQ(field_->text(),
              "a\xC3\xA7"
              "b");
    // The committed letter takes two bytes but one UTF-16 unit, so the caret is at unit 2 while
    // its byte offset is 3.
    EXPECT_EQ(handler->selected_range_utf16(), (ui::Utf16Selection{{2, 2}, false}));
    // One undo goes straight back to "ab" without stopping at the composition's "aceb" or "acb".
    key("ctrl-z");
    EXPECT_EQ(field_->text(), "ab");
    key("ctrl-shift-z");
    EXPECT_EQ(field_->text(),
              "a\xC3\xA7"
              "b");
}

const std::string kShalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // שלום, two bytes a letter
// Built from kShalom, so it must stay below it: within one source file such constants are
// initialised in the order they are defined.
const std::string kShalomOlam = kShalom + " \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";  // שלום עולם
// In bytes, "abc " is 0 to 4, the four letters are 4 to 12, the space is 12 and the digits are 13
// to 16. The offsets 8, 13 and 15 used below rest on this.
const std::string kMixed = "abc " + kShalom + " 123";  // shown as "abc 123 םולש"

TEST_F(TextFieldTest, RightToLeftTextIsHitSelectedAndScrolledInVisualOrder) {
    make(TextFieldKind::Feedback);
    input().focus(field_->focus_handle());
    field_->set_text(kShalom);
    frame();
    const float w = field_->last_line()->width();
    const float y = box().top() + box().height / 2;
    struct Hit {
        const char* name;
        float x;  // from the line's left
        std::size_t index;
    };
    // Logical order runs from right to left here, so byte 8, the end, is at the left edge and byte
    // 0 at the right. A press beyond the glyphs goes to the nearest edge of the line, which is the
    // start of the text and not its end.
    const Hit hits[] = {
        {"left edge: the end", 1, 8},
        {"right edge: the start", w - 1, 0},
        {"right of the glyphs: the start", w + 30, 0},
    };
    for (const Hit& h : hits) {
        press({box().left() + h.x, y});
        release({box().left() + h.x, y});
        EXPECT_EQ(field_->model().selection(), (ByteRange{h.index, h.index})) << h.name;
    }
    // The input method's exact hit: the leftmost letter is the last one.
    EXPECT_EQ(field_->utf16_index_at_point({box().left() + 1, y}), 3u);
    EXPECT_EQ(field_->utf16_index_at_point({box().left() + w - 1, y}), 0u);
    // The candidate window over the whole word covers it, left to right.
    const ui::Rect candidate = *field_->bounds_for_range({0, 4}, box());
    EXPECT_FLOAT_EQ(candidate.x, box().left());
    EXPECT_FLOAT_EQ(candidate.width, w);

    // Select-all highlights the whole line.
    field_->set_text(kShalomOlam);
    key("ctrl-a");
    const ui::Rgba background = ui::theme_color(false, "background");
    // One row below the line's top is above the glyphs, so a pixel there differs from the
    // background because of the highlight and not because of a letter's ink.
    const float top = box().top() + 1;
    const float all = field_->last_line()->width();
    for (const float x : {2.0f, all / 2, all - 2})
        EXPECT_NE(pixel(box().left() + x, top), background) << x;

    // Mixed text: "abc ש" and "ל" are selected; "123" between them is not.
    field_->set_text(kMixed);
    field_->move_to(0);
    // Byte 8 falls after the second Hebrew letter. Those two letters stand at the far right with
    // the digits to their left, so one logical range must be drawn as separate stretches.
    field_->select_to(8);
    frame();
    const ui::ShapedLine& line = *field_->last_line();
    const float digits = (line.x_for_index(13) + line.x_for_index(15)) / 2;
    EXPECT_NE(pixel(box().left() + line.x_for_index(2), top), background);
    EXPECT_EQ(pixel(box().left() + digits, top), background);
    // Just inside the line's right end is the first Hebrew letter, which is selected.
    EXPECT_NE(pixel(box().left() + line.width() - 2, top), background);
}

TEST_F(TextFieldTest, TypingRightToLeftKeepsTheNewestLetterInTheBox) {
    make(TextFieldKind::Feedback, 100);  // a line box of 74 px
    input().focus(field_->focus_handle());
    frame();
    ui::InputHandler* handler = input().focused_input_handler();
    ASSERT_NE(handler, nullptr);
    const float width = box().width;
    for (int i = 0; i < 40; ++i) {
        // Cycles through the four letters, two bytes each: i = 5 takes bytes 2 to 4, the second
        // letter. Cutting at an odd byte would split a letter.
        handler->replace_text_from_input(std::nullopt, kShalom.substr(2 * (i % 4), 2));
        frame();
        const ui::ShapedLine& line = *field_->last_line();
        const std::size_t end = field_->text().size();
        // The last two bytes are the letter just entered. Its span gives left and right edges in
        // visual order, so the check holds whichever side of the letter the caret is on.
        const std::vector<ui::LineSpan> newest = line.spans_for_range(end - 2, end);
        ASSERT_EQ(newest.size(), 1u) << i;
        EXPECT_GE(newest[0].left - field_->scroll_x(), 0) << i;
        EXPECT_LE(newest[0].right - field_->scroll_x(), width) << i;
        const float caret = line.x_for_index(end) - field_->scroll_x();
        EXPECT_GE(caret, 0) << i;
        EXPECT_LE(caret + input::kCaretWidth, width) << i;
    }
    // Home brings the start, on the right, into view.
    key("home");
    // The start of the text is at the right end of a line much wider than the box, so showing it
    // needs a positive offset, where home in left-to-right text scrolls to 0. The small margin
    // allows for float rounding.
    const float start = field_->last_line()->x_for_index(0) - field_->scroll_x();
    EXPECT_LE(start + input::kCaretWidth, width + 0.01f);
    EXPECT_GT(field_->scroll_x(), 0);
}

TEST_F(TextFieldTest, TheInputMethodLearnsWhatEachKindHoldsButNoSecret) {
    const auto secret = Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
    struct Case {
        TextFieldKind kind;
        std::string text;
        Qt::InputMethodHints hints;
        bool surrounding;  // the text around the caret is offered
    };
    const Case cases[] = {
        {TextFieldKind::Email, "ana@x.org", Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase,
         true},
        {TextFieldKind::OneTimeCode, "123456", secret, false},
        {TextFieldKind::RecoveryCode, "abcDEF123", secret, false},
        {TextFieldKind::Feedback, "It froze", Qt::ImhNone, true},
    };
    for (const Case& c : cases) {
        const std::string name(input::element_id(c.kind));
        const auto field = TextField::create("", c.kind, false);
        field->set_text(c.text);
        // Selects characters 1 to 3 with the caret at 3, so the selection and the text before and
        // after the caret are all non-empty and can be told apart.
        field->move_to(1);
        field->select_to(3);
        // The query is a Qt event sent to a widget, so this test opens a real window instead of
        // using the offscreen surface.
        auto opened = ui::Window::open({}, std::make_shared<Host>(field, 300));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const std::unique_ptr<ui::Window> window = std::move(*opened);
        window->focus(field->focus_handle());
        window->redraw_now();
        // The window may need the event loop to run before the field becomes the focused handler;
        // a query sent earlier could miss it.
        ASSERT_TRUE(test_support::wait_until([&] {
            return window->input().focused_input_handler() == field.get();
        })) << name;

        // The event carries answers only for the properties it names, so each one checked below
        // has to be listed here.
        QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints | Qt::ImCursorPosition |
                                     Qt::ImSurroundingText | Qt::ImCurrentSelection |
                                     Qt::ImTextBeforeCursor | Qt::ImTextAfterCursor);
        QCoreApplication::sendEvent(window->widget(), &query);
        EXPECT_TRUE(query.value(Qt::ImEnabled).toBool()) << name;
        EXPECT_EQ(query.value(Qt::ImHints).toInt(), static_cast<int>(c.hints)) << name;
        EXPECT_EQ(query.value(Qt::ImCursorPosition).toInt(), 3) << name;
        const QString text = QString::fromStdString(c.text);
        for (const auto& [what, offered] : {std::pair{Qt::ImSurroundingText, text},
                                            std::pair{Qt::ImCurrentSelection, text.mid(1, 2)},
                                            std::pair{Qt::ImTextBeforeCursor, text.left(3)},
                                            std::pair{Qt::ImTextAfterCursor, text.mid(3)}}) {
            if (c.surrounding) {
                EXPECT_EQ(query.value(what).toString(), offered) << name << " " << what;
            } else {
                // For a code the answer must be missing altogether, not just empty: Qt returns an
                // invalid QVariant for a property that nobody set.
                EXPECT_FALSE(query.value(what).isValid()) << name << " " << what;
            }
        }
    }
}

TEST_F(TextFieldTest, AccessibilityDataByKind) {
    make(TextFieldKind::RecoveryCode, 300, "Browser recovery code");
    field_->set_text("abc123");
    frame();
    EXPECT_EQ(accessibility().role, ui::Role::PasswordInput);
    // The accessible value is the masked text, one star per character, so a screen reader learns
    // the length but not the code.
    EXPECT_EQ(accessibility().value, "******");
    EXPECT_EQ(accessibility().label, "Recovery code");
    EXPECT_EQ(accessibility().placeholder, "Browser recovery code");
    EXPECT_EQ(field_->display_text(), "******");

    make(TextFieldKind::Email);
    field_->set_label("E-mail");
    field_->set_text("ana@x.org");
    frame();
    EXPECT_EQ(accessibility().role, ui::Role::TextField);
    EXPECT_EQ(accessibility().value, "ana@x.org");
    EXPECT_EQ(accessibility().label, "E-mail");
    // The set-value action replaces the whole text through the editing core.
    const int node =
        static_cast<int>(surface_->layout().find("email-field") - surface_->layout().nodes.data());
    EXPECT_TRUE(input().accessible_set_value(node, std::string("bo b@y.org")));
    EXPECT_EQ(field_->text(), "bob@y.org");
    // A request that carries no value leaves the text alone instead of clearing it.
    input().accessible_set_value(node, std::nullopt);
    EXPECT_EQ(field_->text(), "bob@y.org");
}

TEST_F(TextFieldTest, LooksFollowFocusAndTheme) {
    make(TextFieldKind::Email);
    const ui::Style* style = surface_->layout().find("email-field")->style;
    EXPECT_EQ(style->border_color, ui::theme_color(false, "border"));
    EXPECT_EQ(style->height, ui::px(42));
    input().focus(field_->focus_handle());
    frame();
    // The style is looked up again after every frame, because the pointer refers to the layout
    // that the frame replaced.
    style = surface_->layout().find("email-field")->style;
    EXPECT_EQ(style->border_color, ui::theme_color(false, "textDim"));
    field_->set_dark(true);
    frame();
    style = surface_->layout().find("email-field")->style;
    EXPECT_EQ(style->border_color, ui::theme_color(true, "tint"));
    EXPECT_EQ(std::get<ui::Rgba>(style->background), ui::theme_color(true, "background"));
    EXPECT_EQ(box().height, 22);  // one line of the field's text style
}

TEST_F(TextFieldTest, TheCaretShowsOnlyWithFocusAndTheSelectionAlways) {
    make(TextFieldKind::Email);
    field_->set_text("ab");
    frame();
    // Sampled at the top row of the line, above the glyphs, one whole pixel
    // inside the caret's bar.
    const ui::Rgba background = ui::theme_color(false, "background");
    const float top = box().top() + 1;
    // Rounds to the next whole column: an edge at 30.4 gives 31, a column that starts inside the
    // bar and not one the bar only partly enters from the left.
    const auto inside_from = [](float x) { return std::floor(x) + 1; };
    const float caret = inside_from(at_index(2).x);
    EXPECT_EQ(pixel(caret, top), background);
    input().focus(field_->focus_handle());
    frame();
    // The bar's colour is kept so that the highlight can be told apart from it below.
    const ui::Rgba bar = pixel(caret, top);
    EXPECT_NE(bar, background);

    key("shift-left");  // a selection from 1 to 2: no caret, even while focused
    const ui::Rgba highlighted = pixel(inside_from(at_index(1).x) + 1, top);
    EXPECT_NE(highlighted, background);
    EXPECT_NE(highlighted, bar);
    // After shift-left the moving end is at 1, so a caret would be drawn in this column. Finding
    // the plain highlight colour there shows that none is.
    EXPECT_EQ(pixel(inside_from(at_index(1).x), top), highlighted);
    input().blur();
    frame();
    EXPECT_EQ(pixel(inside_from(at_index(1).x) + 1, top), highlighted);
}

TEST_F(TextFieldTest, EventsTheRootViewHears) {
    make(TextFieldKind::OneTimeCode);
    int changes = 0;
    std::vector<std::string> submitted;
    // The callbacks hold references to `changes` and `submitted`, which are declared first and so
    // are destroyed after the subscriptions.
    const ui::Subscription a =
        field_->on_changed([&](const input::TextFieldChanged&) { ++changes; });
    const ui::Subscription b = field_->on_submitted(
        [&](const input::TextFieldSubmitted& s) { submitted.push_back(s.text); });
    input().focus(field_->focus_handle());
    frame();
    type("1x");  // the refused letter still counts as an edit
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(field_->text(), "1");
    key("backspace");
    key("backspace");  // nothing left to remove, still an edit
    EXPECT_EQ(changes, 4);
    // Only the first call changes the text and sends an event; repeating the same value is silent,
    // so the count goes from 4 to 5.
    field_->set_text("123456");
    field_->set_text("123456");
    EXPECT_EQ(changes, 5);
    key("enter");
    EXPECT_EQ(submitted, std::vector<std::string>{"123456"});
    field_->clear();
    EXPECT_EQ(changes, 6);

    // A label that does not change asks for no frame.
    frame();
    field_->set_label(field_->label());
    EXPECT_FALSE(surface_->frame_pending());
    field_->set_label("Six-digit code");
    EXPECT_TRUE(surface_->frame_pending());
}

}  // namespace text_field_test
}  // namespace
