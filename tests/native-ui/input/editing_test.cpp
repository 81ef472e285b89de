// The editing actions on the model: grapheme and word boundaries, caret
// moves and selections, deletions, and the clipboard rules (what is copied,
// what a paste becomes in each kind).
#include "native-ui/input/editing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace editing_test {

using input::ByteRange;
using input::EditAction;
using input::TextFieldKind;
using input::TextFieldModel;
using enum input::EditAction;

// A search returns the nearest boundary before or after the given byte offset and stays put at
// either end of the text. The accent takes two bytes, so the first grapheme covers bytes 0 to 3
// and no boundary may fall inside it.
TEST(TextFieldEditing, GraphemeAndWordBoundaries) {
    const std::string accent = "e\xCC\x81x";  // e + combining acute, x
    EXPECT_EQ(input::previous_grapheme_boundary(accent, 3), 0u);
    EXPECT_EQ(input::next_grapheme_boundary(accent, 0), 3u);
    EXPECT_EQ(input::next_grapheme_boundary(accent, 4), 4u);
    EXPECT_EQ(input::previous_grapheme_boundary(accent, 0), 0u);

    // Offsets are in bytes; next and previous are the results expected when searching from the
    // offset in from.
    struct Case {
        std::string text;
        std::size_t from;
        std::size_t next;
        std::size_t previous;
    };
    // Going forward leads to the start of the next word or, with none left, to the end of the
    // text. Going back leads to the start of the current or the preceding word, or to 0.
    // Underscores and digits belong to a word and punctuation is skipped: in "a_b1 -- c" the
    // search from 0 passes "a_b1" and the dashes and stops at 8.
    const Case cases[] = {
        {"foo bar", 0, 4, 0},      {"foo bar", 4, 7, 0},   {"foo bar", 7, 7, 4},
        {"foo bar", 3, 4, 0},      {"foo bar", 2, 4, 0},   {"  foo", 0, 2, 0},
        {"a_b1 -- c", 0, 8, 0},    {"a_b1 -- c", 9, 9, 8}, {"a_b1 -- c", 6, 8, 0},
        {"x \xC2\xBD y", 0, 2, 0},  // one half is a number
        {"...", 1, 3, 0},          {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(input::next_word_start(c.text, c.from), c.next) << c.text << " @" << c.from;
        EXPECT_EQ(input::previous_word_start(c.text, c.from), c.previous)
            << c.text << " @" << c.from;
    }
}

TEST(TextFieldEditing, MovesAndSelections) {
    // The state expected after one action. The steps of a case share one model, so each starts
    // where the step before it ended.
    struct Step {
        EditAction action;
        ByteRange selection;
        bool reversed;
    };
    struct Case {
        const char* name;
        std::string text;
        ByteRange start;
        bool reversed;
        std::vector<Step> steps;
    };
    // A reversed selection has its caret at the start and its fixed end at the end. From {3, 3},
    // two steps left give {1, 3} reversed; two steps right shrink it to the empty {3, 3}, still
    // marked reversed, and only the third crosses the fixed end and clears the flag. Select end
    // from a reversed {2, 5} therefore runs from 5 to 9, not from 2. Plain moves with a selection
    // just collapse it: word left on {1, 5} stops at 1, not at the word start 0.
    const Case cases[] = {
        {"left collapses to the start", "abcdef", {1, 3}, false, {{InputLeft, {1, 1}, false}}},
        {"right collapses to the end", "abcdef", {1, 3}, true, {{InputRight, {3, 3}, false}}},
        {"word left collapses too", "foo bar", {1, 5}, false, {{InputWordLeft, {1, 1}, false}}},
        {"select left twice, then right three times",
         "abcdef",
         {3, 3},
         false,
         {{InputSelectLeft, {2, 3}, true},
          {InputSelectLeft, {1, 3}, true},
          {InputSelectRight, {2, 3}, true},
          {InputSelectRight, {3, 3}, true},
          {InputSelectRight, {3, 4}, false}}},
        {"select end from a reversed selection",
         "abcdefghi",
         {2, 5},
         true,
         {{InputSelectEnd, {5, 9}, false}}},
        {"select home", "abcdef", {2, 4}, false, {{InputSelectHome, {0, 2}, true}}},
        {"word moves",
         "foo bar",
         {0, 0},
         false,
         {{InputWordRight, {4, 4}, false},
          {InputWordRight, {7, 7}, false},
          {InputWordLeft, {4, 4}, false},
          {InputSelectWordLeft, {0, 4}, true},
          {InputSelectWordRight, {4, 4}, true}}},
        {"a combining accent is one step",
         "e\xCC\x81x",
         {4, 4},
         false,
         {{InputLeft, {3, 3}, false}, {InputLeft, {0, 0}, false}, {InputRight, {3, 3}, false}}},
        {"home, end and select all",
         "abc",
         {1, 2},
         true,
         {{InputEnd, {3, 3}, false}, {InputHome, {0, 0}, false}, {InputSelectAll, {0, 3}, false}}},
    };
    for (const Case& c : cases) {
        // A message field keeps the spaces these texts need; an e-mail field would drop them in
        // set_text.
        TextFieldModel m(TextFieldKind::Feedback);
        m.set_text(c.text);
        m.set_selection(c.start, c.reversed);
        int n = 0;
        for (const Step& s : c.steps) {
            const input::Effects fx = input::perform(m, s.action, {});
            EXPECT_TRUE(fx.redraw && !fx.changed) << c.name;
            EXPECT_EQ(m.selection(), s.selection) << c.name << " step " << n;
            EXPECT_EQ(m.reversed(), s.reversed) << c.name << " step " << n;
            // Neither set_text nor a move counts as an edit, so there is nothing for later typing
            // to merge with.
            EXPECT_FALSE(m.last_edit()) << c.name;
            ++n;
        }
    }
}

TEST(TextFieldEditing, Deletions) {
    struct Case {
        const char* name;
        std::string text;
        ByteRange selection;
        EditAction action;
        std::string result;
        std::size_t caret;
    };
    // Without a selection the range grows from the caret to the next boundary in the key's
    // direction; with one, exactly the selection goes, even for a word deletion. The caret ends at
    // the start of the removed range. The flag is two four-byte characters, so one backspace at
    // byte 9 removes eight bytes and leaves the caret at 1.
    const Case cases[] = {
        {"backspace removes a whole grapheme", "ae\xCC\x81", {4, 4}, InputBackspace, "a", 1},
        {"delete removes a whole grapheme", "e\xCC\x81x", {0, 0}, InputDelete, "x", 0},
        {"a flag is one grapheme",
         "a\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7",
         {9, 9},
         InputBackspace,
         "a",
         1},
        {"backspace at the start", "abc", {0, 0}, InputBackspace, "abc", 0},
        {"delete at the end", "abc", {3, 3}, InputDelete, "abc", 3},
        {"a selection is the range whatever the key", "abcdef", {1, 4}, InputDelete, "aef", 1},
        {"word forward takes the word and the space",
         "foo bar",
         {0, 0},
         InputDeleteWordForward,
         "bar",
         0},
        {"word backward", "foo bar", {7, 7}, InputDeleteWordBackward, "foo ", 4},
        {"word backward over a selection", "foo bar", {1, 2}, InputDeleteWordBackward, "fo bar", 1},
    };
    for (const Case& c : cases) {
        TextFieldModel m(TextFieldKind::Feedback);
        m.set_text(c.text);
        m.set_selection(c.selection, false);
        const input::Effects fx = input::perform(m, c.action, {});
        EXPECT_TRUE(fx.redraw && fx.changed) << c.name;  // also when nothing changed
        EXPECT_EQ(m.text(), c.result) << c.name;
        EXPECT_EQ(m.selection(), (ByteRange{c.caret, c.caret})) << c.name;
    }

    // A backspace over a selection and the backspaces after it: one step.
    TextFieldModel m(TextFieldKind::Email);
    m.set_text("abcdef");
    m.set_selection({3, 5}, false);
    // The first backspace takes the selected "de", the next two take "c" and "b": "abcdef",
    // "abcf", "abf", "af".
    input::perform(m, InputBackspace, {});
    input::perform(m, InputBackspace, {});
    input::perform(m, InputBackspace, {});
    EXPECT_EQ(m.text(), "af");
    m.undo();
    EXPECT_EQ(m.text(), "abcdef");
    // The merged step remembers the selection from before its first edit, so undo restores {3, 5}
    // and not a caret.
    EXPECT_EQ(m.selection(), (ByteRange{3, 5}));
}

TEST(TextFieldEditing, ClipboardRules) {
    // The clipboard field is what the reader passed to perform returns, and copied is the text
    // perform hands back for the clipboard.
    struct Case {
        const char* name;
        TextFieldKind kind;
        std::string text;
        ByteRange selection;
        EditAction action;
        std::optional<std::string> clipboard;
        std::string result;
        std::optional<std::string> copied;
        bool changed;
    };
    const std::optional<std::string> none;
    // Code kinds refuse to copy, and a refused cut must also leave the text in place, or it would
    // be lost. For a paste, the line feed becomes a space before the kind's filter runs and the
    // carriage return is dropped: "one\r\ntwo" gives "one two" in a message, while the e-mail
    // filter then removes that space as well. The pasted code loses its spaces first and is cut to
    // six digits after that.
    const Case cases[] = {
        {"copy", TextFieldKind::Email, "ab@x", {1, 3}, InputCopy, none, "ab@x", "b@", false},
        {"copy without a selection",
         TextFieldKind::Email,
         "ab",
         {1, 1},
         InputCopy,
         none,
         "ab",
         none,
         false},
        {"a code is never copied",
         TextFieldKind::OneTimeCode,
         "123",
         {0, 3},
         InputCopy,
         none,
         "123",
         none,
         false},
        {"a code is never cut",
         TextFieldKind::RecoveryCode,
         "abc",
         {0, 3},
         InputCut,
         none,
         "abc",
         none,
         false},
        {"cut",
         TextFieldKind::Feedback,
         "hello world",
         {5, 11},
         InputCut,
         none,
         "hello",
         " world",
         true},
        {"cut without a selection",
         TextFieldKind::Feedback,
         "abc",
         {1, 1},
         InputCut,
         none,
         "abc",
         none,
         false},
        {"paste over the selection",
         TextFieldKind::Feedback,
         "a--d",
         {1, 3},
         InputPaste,
         "bc",
         "abcd",
         none,
         true},
        {"paste with an empty clipboard",
         TextFieldKind::Feedback,
         "ab",
         {1, 1},
         InputPaste,
         none,
         "ab",
         none,
         false},
        {"two lines into a message",
         TextFieldKind::Feedback,
         "",
         {0, 0},
         InputPaste,
         "one\r\ntwo",
         "one two",
         none,
         true},
        {"two lines into an e-mail",
         TextFieldKind::Email,
         "",
         {0, 0},
         InputPaste,
         "one\r\ntwo",
         "onetwo",
         none,
         true},
        {"a code pasted with spaces",
         TextFieldKind::OneTimeCode,
         "",
         {0, 0},
         InputPaste,
         "12 34 56 78",
         "123456",
         none,
         true},
    };
    for (const Case& c : cases) {
        TextFieldModel m(c.kind);
        m.set_text(c.text);
        m.set_selection(c.selection, false);
        const input::Effects fx = input::perform(m, c.action, [&] { return c.clipboard; });
        EXPECT_EQ(m.text(), c.result) << c.name;
        EXPECT_EQ(fx.copied, c.copied) << c.name;
        EXPECT_EQ(fx.changed, c.changed) << c.name;
    }
}

TEST(TextFieldEditing, PasteOverEverythingIsOneUndoStep) {
    TextFieldModel m(TextFieldKind::Email);
    m.set_text("old@x");
    input::perform(m, InputSelectAll, {});
    input::perform(m, InputPaste, [] { return std::optional<std::string>("new@y"); });
    EXPECT_EQ(m.text(), "new@y");
    input::perform(m, InputUndo, {});
    EXPECT_EQ(m.text(), "old@x");
    // Undo brings back the selection the paste replaced, all five bytes of "old@x", and not the
    // caret that set_text left.
    EXPECT_EQ(m.selection(), (ByteRange{0, 5}));
}

TEST(TextFieldEditing, CutWhileComposingRemovesWhatItCopies) {
    // The selection lies outside the text an input method is composing: the
    // clipboard and the removed text must be the same.
    TextFieldModel m(TextFieldKind::Feedback);
    m.set_text("abc ");
    // The text is now "abc xy" with bytes 4 to 6 marked.
    m.replace_and_mark_text(std::nullopt, "xy", std::nullopt);
    m.set_selection({0, 3}, false);
    // A platform edit without a range would replace the marked text. The cut has to name the
    // selection itself, or it would copy "abc" and remove "xy".
    const input::Effects fx = input::perform(m, InputCut, {});
    EXPECT_EQ(fx.copied, "abc");
    EXPECT_EQ(m.text(), " xy");
    EXPECT_FALSE(m.marked_range());
    // An edit made while text is marked is recorded as a composition, even when it comes from a
    // cut.
    EXPECT_EQ(m.last_edit()->kind, input::TextEditKind::Composition);
}

TEST(TextFieldEditing, SubmitCarriesTheRealText) {
    TextFieldModel m(TextFieldKind::OneTimeCode);
    m.set_text("123456");
    const input::Effects fx = input::perform(m, InputSubmit, {});
    // The submitted value must come from the text and not from what is drawn, which for a recovery
    // code is a row of asterisks.
    EXPECT_EQ(fx.submitted, "123456");
    // Submitting changes neither text nor caret, so there is nothing to draw again.
    EXPECT_FALSE(fx.redraw);
}

}  // namespace editing_test
}  // namespace
