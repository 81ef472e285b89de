// The text field model without a display: the input rules and limits of
// each kind, the undo merge rule and its cap, set_text and clear, the locks
// of a disabled or read-only field, UTF-16 rounding and the platform's edits
// with marked (composing) text.
#include "native-ui/input/model.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "native-core/base/text.hpp"
#include "native-ui/input/editing.hpp"

namespace {
namespace model_test {

using input::ByteRange;
using input::EditAction;
using input::TextEditKind;
using input::TextFieldKind;
using input::TextFieldModel;

// Four bytes in UTF-8, so byte offsets and the platform's UTF-16 offsets part ways after it.
const std::string kEmoji = "\xF0\x9F\x98\x80";           // U+1F600, two UTF-16 units
const std::string kLineSeparator = "\xE2\x80\xA8";       // U+2028
const std::string kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

// Types `text` one character at a time, as the platform delivers keys.
void type(TextFieldModel& m, std::string_view text) {
    // The decoder moves i past one character while at keeps its start, so a character of several
    // bytes is handed over whole.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        base::decode_utf8(text, i);
        // Without a range the edit goes to the marked text if there is some, otherwise to the
        // selection or the caret.
        m.replace_text_from_input(std::nullopt, text.substr(at, i - at));
    }
}

void act(TextFieldModel& m, EditAction a) {
    input::perform(m, a, [] { return std::optional<std::string>("pasted"); });
}

TEST(TextFieldModel, EachKindKeepsWhatItAcceptsWithinItsLimit) {
    // The range is in bytes of the old text, and inserted is the byte range the accepted part
    // takes up in the result. It is empty when nothing was accepted.
    struct Case {
        const char* name;
        TextFieldKind kind;
        std::string text;
        ByteRange range;
        std::string insertion;
        std::string result;
        ByteRange inserted;
    };
    // The e-mail limit is 256 characters and the message limit 2000 UTF-16 units, so these texts
    // sit at a limit or just below it.
    const std::string a256(256, 'a');
    const std::string units1999(1999, 'x');
    const std::string units1998(1998, 'x');
    // The range is removed even when the insertion is refused: "a" over "23" in "123456" leaves
    // "1456". Removed text makes room: ten letters replaced in a full e-mail field let in ten of
    // twelve. An emoji needs two units, so it fits after 1998 but not after 1999, and it is never
    // split. Malformed bytes are dropped, yet a real U+FFFD is kept, so the two must be told
    // apart. A range past the end is held to the text: {1, 99} in "abc" acts as {1, 3}.
    const Case cases[] = {
        {"a letter into a code", TextFieldKind::OneTimeCode, "12", {2, 2}, "a", "12", {2, 2}},
        {"a letter over selected digits",
         TextFieldKind::OneTimeCode,
         "123456",
         {1, 3},
         "a",
         "1456",
         {1, 1}},
        {"pasted digit groups",
         TextFieldKind::OneTimeCode,
         "",
         {0, 0},
         "12 34 56 78",
         "123456",
         {0, 6}},
        {"recovery code letters and digits",
         TextFieldKind::RecoveryCode,
         "",
         {0, 0},
         "ab-CD_12\xC3\xA9",
         "abCD12",
         {0, 6}},
        {"a full e-mail field", TextFieldKind::Email, a256, {256, 256}, "x", a256, {256, 256}},
        {"the freed room of a selection",
         TextFieldKind::Email,
         a256,
         {0, 10},
         "bbbbbbbbbbbb",
         std::string(10, 'b') + std::string(246, 'a'),
         {0, 10}},
        {"an e-mail limit counts characters",
         TextFieldKind::Email,
         std::string(255, 'a'),
         {255, 255},
         "\xC3\xA9\xC3\xA9",
         std::string(255, 'a') + "\xC3\xA9",
         {255, 257}},
        {"white space and controls in an e-mail",
         TextFieldKind::Email,
         "",
         {0, 0},
         "a b\tc\xC2\xA0"
         "d\xE3\x80\x80",
         "abcd",
         {0, 4}},
        {"an emoji past 2000 units",
         TextFieldKind::Feedback,
         units1999,
         {1999, 1999},
         kEmoji,
         units1999,
         {1999, 1999}},
        {"an emoji up to 2000 units",
         TextFieldKind::Feedback,
         units1998,
         {1998, 1998},
         kEmoji,
         units1998 + kEmoji,
         {1998, 2002}},
        {"what follows a character that does not fit",
         TextFieldKind::Feedback,
         std::string(1997, 'x'),
         {1997, 1997},
         "a" + kEmoji + "b",
         std::string(1997, 'x') + "a" + kEmoji,
         {1997, 2002}},
        {"line breaks and tabs in a message",
         TextFieldKind::Feedback,
         "",
         {0, 0},
         "a\nb\rc\td e\xC2\x85!",
         "abcd e!",
         {0, 7}},
        {"malformed bytes",
         TextFieldKind::Email,
         "",
         {0, 0},
         "a\xFF"
         "b\xC3",
         "ab",
         {0, 2}},
        {"a replacement character itself",
         TextFieldKind::Feedback,
         "",
         {0, 0},
         "\xEF\xBF\xBD",
         "\xEF\xBF\xBD",
         {0, 3}},
        {"a range past the text", TextFieldKind::Email, "abc", {1, 99}, "x", "ax", {1, 2}},
    };
    for (const Case& c : cases) {
        const input::Sanitized s = input::sanitize_insertion(c.kind, c.text, c.range, c.insertion);
        EXPECT_EQ(s.text, c.result) << c.name;
        EXPECT_EQ(s.inserted, c.inserted) << c.name;
    }
}

TEST(TextFieldModel, LineAndParagraphSeparatorsAreLineBreaksInEveryKind) {
    // Text from a web page or a word processor: the separators must not end
    // up in the one drawn line, where they would hide what follows.
    const std::string lines = "ab" + kLineSeparator + "12" + kParagraphSeparator + "cd\n34";
    struct Case {
        TextFieldKind kind;
        std::string_view typed;   // typed, dropped or pushed by the root view
        std::string_view pasted;  // where every line break becomes a space first
    };
    // Only the message shows a difference, as the other kinds drop the spaces made from the line
    // breaks along with other white space.
    const Case cases[] = {
        {TextFieldKind::Email, "ab12cd34", "ab12cd34"},
        {TextFieldKind::OneTimeCode, "1234", "1234"},
        {TextFieldKind::RecoveryCode, "ab12cd34", "ab12cd34"},
        {TextFieldKind::Feedback, "ab12cd34", "ab 12 cd 34"},
    };
    for (const Case& c : cases) {
        const std::string name(input::element_id(c.kind));
        // Each way in gets a fresh model, so neither text nor a reached limit carries over from
        // the one before.
        TextFieldModel typed(c.kind);
        type(typed, lines);
        EXPECT_EQ(typed.text(), c.typed) << name;
        TextFieldModel dropped(c.kind);
        dropped.insert_text_item(lines);
        EXPECT_EQ(dropped.text(), c.typed) << name;
        TextFieldModel pushed(c.kind);
        pushed.set_text(lines);
        EXPECT_EQ(pushed.text(), c.typed) << name;
        TextFieldModel pasted(c.kind);
        input::perform(pasted, EditAction::InputPaste, [&] { return lines; });
        EXPECT_EQ(pasted.text(), c.pasted) << name;
    }
}

// The rule read the slow way: every character of the insertion judged on its
// own, then added one at a time until the first that finds no room.
input::Sanitized one_by_one(TextFieldKind kind, const std::string& text, ByteRange range,
                            std::string_view insertion, input::LineBreaks breaks) {
    // The range is taken as given, without holding it to the text, so callers must pass one that
    // lies inside: substr throws for a start past the end.
    std::string out = text.substr(0, range.start) + text.substr(range.end);
    std::size_t at = range.start;
    for (std::size_t i = 0; i < insertion.size();) {
        const std::size_t from = i;
        const char32_t c = base::decode_utf8(insertion, i);
        // Cut from the source and not rebuilt from the decoded character, so a malformed byte
        // reaches the filter as it stands.
        std::string piece(insertion.substr(from, i - from));
        // A carriage return is not in this list; it goes to the filter and is dropped, so "\r\n"
        // gives one space and not two.
        if (breaks == input::LineBreaks::AsSpaces && (c == U'\n' || c == 0x2028 || c == 0x2029))
            piece = " ";
        // An empty field has room for any single character, so an empty result here can only mean
        // a refusal by the filter, not a lack of room.
        if (input::sanitize_insertion(kind, "", {}, piece).inserted.empty())
            continue;  // refused by the kind's filter
        // The replaced text is already gone from out, so each piece goes in at an empty range.
        const input::Sanitized next = input::sanitize_insertion(kind, out, {at, at}, piece);
        // Going on here would let a smaller character slip in later: with 1999 units an emoji does
        // not fit, but a letter after it would.
        if (next.inserted.empty())
            break;  // no room: it and all after it are cut
        out = next.text;
        at = next.inserted.end;
    }
    return {out, {range.start, at}};
}

TEST(TextFieldModel, CuttingWhileReadingKeepsWhatTheWholeFilterKeeps) {
    struct Field {
        TextFieldKind kind;
        std::string text;
        ByteRange range;
    };
    // Most fields are close to their limit, so that short insertions reach it. The second has 250
    // - 2 = 248 characters and room for 8, the fourth has 3 digits and room for 3, and the
    // recovery code has room for 4. The last message has one unit left, where a letter fits and an
    // emoji does not.
    const Field fields[] = {
        {TextFieldKind::Email, "", {0, 0}},
        {TextFieldKind::Email, std::string(250, 'a'), {10, 12}},
        {TextFieldKind::OneTimeCode, "", {0, 0}},
        {TextFieldKind::OneTimeCode, "1234", {1, 2}},
        {TextFieldKind::RecoveryCode, std::string(28, 'Z'), {28, 28}},
        {TextFieldKind::Feedback, "", {0, 0}},
        {TextFieldKind::Feedback, std::string(1995, 'x'), {5, 5}},
        {TextFieldKind::Feedback, std::string(1999, 'x'), {1999, 1999}},
    };
    // No piece starts with a continuation byte, so a lone \xC3 stays malformed whatever is put
    // after it.
    const std::string pieces[] = {"1",
                                  "7",
                                  "a",
                                  "Z",
                                  " ",
                                  "\n",
                                  "\r",
                                  "\t",
                                  "-",
                                  "\xC3\xA9",
                                  kEmoji,
                                  kLineSeparator,
                                  kParagraphSeparator,
                                  "\xFF",
                                  "\xC3"};
    // The fixed seed makes a failure repeatable with the same standard library; another one may
    // draw other values from the distributions.
    std::mt19937 random(58);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 14);
    for (const Field& f : fields) {
        for (int n = 0; n < 300; ++n) {
            std::string insertion;
            // The length is drawn once, when the loop starts. A draw of 0 tests the empty
            // insertion.
            for (int k = length(random); k > 0; --k) insertion += pieces[pick(random)];
            for (const auto breaks : {input::LineBreaks::Filtered, input::LineBreaks::AsSpaces}) {
                const input::Sanitized got =
                    input::sanitize_insertion(f.kind, f.text, f.range, insertion, breaks);
                const input::Sanitized want =
                    one_by_one(f.kind, f.text, f.range, insertion, breaks);
                // A fatal check, so that one broken rule stops at its first example and does not
                // report hundreds.
                ASSERT_EQ(got.text, want.text) << input::element_id(f.kind) << " " << insertion;
                ASSERT_EQ(got.inserted, want.inserted) << input::element_id(f.kind);
            }
        }
    }
}

TEST(TextFieldModel, KindTablesAndTheMaskedText) {
    EXPECT_EQ(input::element_id(TextFieldKind::RecoveryCode), "recovery-code-field");
    EXPECT_EQ(input::default_label(TextFieldKind::Feedback), "Message to the Walkora team");
    EXPECT_EQ(input::tab_index(TextFieldKind::Feedback), 80);
    EXPECT_EQ(input::tab_index(TextFieldKind::OneTimeCode), 0);

    TextFieldModel code(TextFieldKind::RecoveryCode);
    // Eight more than the limit of 32, which holds for text set by the program too.
    code.set_text(std::string(40, 'Z'));
    EXPECT_EQ(code.text(), std::string(32, 'Z'));
    // One asterisk for each character; a recovery code holds only one-byte characters, so offsets
    // into the mask and into the text agree.
    EXPECT_EQ(code.display_text(), std::string(32, '*'));
    TextFieldModel email(TextFieldKind::Email);
    email.set_text("ana@example.org");
    EXPECT_EQ(email.display_text(), "ana@example.org");
}

TEST(TextFieldModel, TypingMergesUntilTheCaretMovesOrTheKindChanges) {
    TextFieldModel m(TextFieldKind::Email);
    type(m, "abc");
    ASSERT_EQ(m.undo_stack().size(), 1u);
    EXPECT_TRUE(m.undo());
    EXPECT_EQ(m.text(), "");

    m.clear();
    type(m, "ab");
    // Left and then right puts the caret back where it was, but the move itself ends the step, so
    // undo takes away only the "c".
    act(m, EditAction::InputLeft);
    act(m, EditAction::InputRight);
    type(m, "c");
    EXPECT_TRUE(m.undo());
    EXPECT_EQ(m.text(), "ab");

    // Typing, then backspaces: two steps; the backspaces are one.
    m.clear();
    type(m, "abcd");
    act(m, EditAction::InputBackspace);
    act(m, EditAction::InputBackspace);
    EXPECT_EQ(m.undo_stack().size(), 2u);
    // One undo brings back both deleted letters and leaves the typing step on the stack.
    m.undo();
    EXPECT_EQ(m.text(), "abcd");

    // A Replace edit stands alone; typing after it starts one more step.
    m.clear();
    type(m, "old");
    act(m, EditAction::InputSelectAll);
    // Typing over a selection is recorded as Replace and not as Typing, which is why the "yz"
    // below does not join it.
    type(m, "x");
    type(m, "yz");
    EXPECT_EQ(m.text(), "xyz");
    m.undo();
    EXPECT_EQ(m.text(), "x");
    m.undo();
    EXPECT_EQ(m.text(), "old");
    // The step also holds the selection from before it, so "old" comes back selected.
    EXPECT_EQ(m.selection(), (ByteRange{0, 3}));

    // Pastes never merge with each other.
    m.clear();
    act(m, EditAction::InputPaste);
    act(m, EditAction::InputPaste);
    m.undo();
    EXPECT_EQ(m.text(), "pasted");
}

TEST(TextFieldModel, UndoKeepsTheNewestHundredSteps) {
    TextFieldModel m(TextFieldKind::Feedback);
    // Replace edits do not merge, so 101 calls make 101 steps, and the first one falls off the
    // full stack.
    for (int i = 0; i < 101; ++i) m.replace_text_in_range({0, 0}, "a", TextEditKind::Replace);
    EXPECT_EQ(m.undo_stack().size(), input::kUndoLimit);
    // Undo returns false once its stack is empty, which ends the loop.
    while (m.undo()) {
    }
    EXPECT_EQ(m.text(), "a");  // the oldest edit is out of reach
    // Each undone step moves to the redo stack, so redoing them all gives back the full 101
    // letters.
    EXPECT_EQ(m.redo_stack().size(), input::kUndoLimit);
    while (m.redo()) {
    }
    EXPECT_EQ(m.text(), std::string(101, 'a'));
}

TEST(TextFieldModel, RedoSurvivesEditsThatChangeNothing) {
    TextFieldModel m(TextFieldKind::Email);
    type(m, "ab");
    m.undo();
    // The e-mail filter leaves nothing of the space, so text and history stay as they are.
    // Dropping the redo steps before that is known would lose the undone "ab".
    type(m, " ");  // refused: no change
    EXPECT_EQ(m.redo_stack().size(), 1u);
    EXPECT_TRUE(m.redo());
    EXPECT_EQ(m.text(), "ab");
    EXPECT_EQ(m.selection(), (ByteRange{2, 2}));
    m.undo();
    // This edit does change the text, so the undone step no longer fits it and must go.
    type(m, "c");
    EXPECT_TRUE(m.redo_stack().empty());
    EXPECT_FALSE(m.redo());
}

TEST(TextFieldModel, CodeKindsKeepNoHistory) {
    // With no step recorded, a deleted character of a code cannot be brought back by undo. Code
    // that reads last_edit has to expect it to be empty for these kinds.
    for (const TextFieldKind kind : {TextFieldKind::OneTimeCode, TextFieldKind::RecoveryCode}) {
        TextFieldModel m(kind);
        type(m, "12");
        act(m, EditAction::InputBackspace);
        EXPECT_FALSE(m.undo());
        EXPECT_EQ(m.text(), "1");
        EXPECT_TRUE(m.undo_stack().empty());
        EXPECT_FALSE(m.last_edit());
    }
}

TEST(TextFieldModel, SetTextAndClearEmptyTheHistory) {
    TextFieldModel m(TextFieldKind::Email);
    EXPECT_EQ(m.set_text("a b@x.org"), input::SetTextOutcome::Changed);
    EXPECT_EQ(m.text(), "ab@x.org");
    // The caret goes to the end of the filtered text, 8 bytes, and not of the 9 passed in.
    EXPECT_EQ(m.selection(), (ByteRange{8, 8}));
    type(m, "x");
    m.set_scroll_x(12);
    // Equal text with the caret already at the end needs no redraw and keeps the scroll offset,
    // but the history is emptied all the same.
    EXPECT_EQ(m.set_text("ab@x.orgx"), input::SetTextOutcome::Nothing);
    EXPECT_TRUE(m.undo_stack().empty());
    EXPECT_EQ(m.scroll_x(), 12);
    m.move_to(0);
    // The text is the same, but the caret returns from 0 to the end, and that has to be drawn.
    EXPECT_EQ(m.set_text("ab@x.orgx"), input::SetTextOutcome::Redraw);
    EXPECT_EQ(m.set_text("new"), input::SetTextOutcome::Changed);
    EXPECT_EQ(m.scroll_x(), 0);

    type(m, "s");
    m.set_selection({1, 2}, true);
    m.clear();
    EXPECT_EQ(m.text(), "");
    EXPECT_EQ(m.selection(), (ByteRange{0, 0}));
    EXPECT_FALSE(m.reversed());
    EXPECT_TRUE(m.undo_stack().empty());
}

TEST(TextFieldModel, ADisabledOrReadOnlyFieldRefusesEveryChange) {
    for (const bool read_only : {false, true}) {
        TextFieldModel m(TextFieldKind::Email);
        type(m, "ab");
        // Marked before the lock is set, so the refusals below are also checked against an
        // unfinished composition.
        m.replace_and_mark_text(std::nullopt, "c", std::nullopt);
        read_only ? m.set_read_only(true) : m.set_disabled(true);
        EXPECT_FALSE(m.accepts_text_input());
        for (const EditAction a :
             {EditAction::InputBackspace, EditAction::InputDelete,
              EditAction::InputDeleteWordBackward, EditAction::InputDeleteWordForward,
              EditAction::InputCut, EditAction::InputPaste, EditAction::InputUndo,
              EditAction::InputRedo, EditAction::InputSubmit}) {
            // The reader does offer text, so a paste that does nothing was stopped by the lock and
            // not by an empty clipboard.
            const input::Effects fx = input::perform(m, a, [] { return std::string("x"); });
            EXPECT_FALSE(fx.redraw || fx.changed || fx.submitted || fx.copied)
                << input::action_name(a);
        }
        EXPECT_FALSE(m.replace_all("z"));
        EXPECT_FALSE(m.replace_text_from_input(std::nullopt, "z"));
        EXPECT_FALSE(m.replace_and_mark_text(std::nullopt, "z", std::nullopt));
        EXPECT_FALSE(m.insert_text_item("z"));
        EXPECT_EQ(m.text(), "abc");

        // Moving, selecting, copying, unmarking and set_text still work.
        act(m, EditAction::InputSelectAll);
        EXPECT_EQ(m.selection(), (ByteRange{0, 3}));
        EXPECT_EQ(input::perform(m, EditAction::InputCopy, {}).copied, "abc");
        // True means there was still a mark to remove: neither the refused edits nor the selection
        // ended the composition.
        EXPECT_TRUE(m.unmark_text());
        m.select_range_utf16({1, 2});
        EXPECT_EQ(m.selection(), (ByteRange{1, 2}));
        // The locks hold back edits by the user and the platform; set_text still replaces the
        // text.
        EXPECT_EQ(m.set_text("new"), input::SetTextOutcome::Changed);
    }
}

TEST(TextFieldModel, Utf16OffsetsRoundDownToCharacters) {
    // Seven bytes and four UTF-16 units: 4 + 1 + 2 bytes against 2 + 1 + 1 units.
    const std::string text = kEmoji + "a\xC3\xA9";  // U+1F600, a, é
    struct Case {
        std::size_t utf16;
        std::size_t byte;
    };
    // Unit 1 lies between the two halves of the emoji and goes back to byte 0. Unit 9 is past the
    // end and is held to byte 7.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 4}, Case{3, 5}, Case{4, 7}, Case{9, 7}})
        EXPECT_EQ(input::utf16_to_byte(text, c.utf16), c.byte) << c.utf16;
    for (const Case c : {Case{0, 0}, Case{2, 4}, Case{3, 5}, Case{4, 7}, Case{4, 99}})
        EXPECT_EQ(input::byte_to_utf16(text, c.byte), c.utf16) << c.byte;

    TextFieldModel m(TextFieldKind::Feedback);
    m.set_text(kEmoji + "a");
    const ui::Utf16Text part = m.text_for_range({1, 3});
    EXPECT_EQ(part.text, kEmoji + "a");
    // The returned range says what the text really covers: the asked start 1 was inside the emoji
    // and moved to 0.
    EXPECT_EQ(part.range, (ui::Utf16Range{0, 3}));
    EXPECT_EQ(m.text_for_range({3, 2}).text, "a");  // reversed: normalised
    EXPECT_EQ(m.text_length_utf16(), 3u);

    m.select_range_utf16({3, 1});
    // The ends are swapped first, then 1 rounds down to 0, and unit 3 is byte 5. The order in
    // which they were given is not kept as a direction.
    EXPECT_EQ(m.selection(), (ByteRange{0, 5}));
    EXPECT_FALSE(m.reversed());
    EXPECT_EQ(m.selected_range_utf16(), (ui::Utf16Selection{{0, 3}, false}));
}

TEST(TextFieldModel, ACompositionIsOneUndoStep) {
    TextFieldModel m(TextFieldKind::Feedback);
    type(m, "hi ");
    act(m, EditAction::InputEnd);  // a caret move: the next edit starts a step
    m.replace_and_mark_text(std::nullopt, "k", std::nullopt);
    // With no range given, each call replaces the text marked by the one before, so "k", "ka" and
    // "kan" do not pile up.
    m.replace_and_mark_text(std::nullopt, "ka", std::nullopt);
    m.replace_and_mark_text(std::nullopt, "kan", std::nullopt);
    EXPECT_EQ(m.marked_range(), (ByteRange{3, 6}));
    EXPECT_EQ(m.marked_range_utf16(), (ui::Utf16Range{3, 6}));
    // The commit replaces the three marked letters with one character of three bytes and ends the
    // composition.
    m.replace_text_from_input(std::nullopt, "\xE6\xBC\xA2");  // the committed 漢
    EXPECT_EQ(m.text(), "hi \xE6\xBC\xA2");
    EXPECT_FALSE(m.marked_range());

    // A second composition right after the commit joins the same step.
    m.replace_and_mark_text(std::nullopt, "x", std::nullopt);
    m.replace_text_from_input(std::nullopt, "X");
    m.undo();
    // A single undo takes away both the committed character and the "X"; the typed "hi " is a step
    // of its own.
    EXPECT_EQ(m.text(), "hi ");
    m.undo();
    EXPECT_EQ(m.text(), "");
}

TEST(TextFieldModel, MarkedTextIsWhatPlatformEditsReplace) {
    TextFieldModel m(TextFieldKind::Email);
    m.set_text("abc");
    // The first range is in the old text, in UTF-16 units; the second counts from the start of
    // "xyz", so {1, 2} becomes bytes 2 to 3 once the insertion point 1 is added.
    m.replace_and_mark_text(ui::Utf16Range{1, 1}, "xyz", ui::Utf16Range{1, 2});
    EXPECT_EQ(m.text(), "axyzbc");
    EXPECT_EQ(m.marked_range(), (ByteRange{1, 4}));
    EXPECT_EQ(m.selection(), (ByteRange{2, 3}));  // relative to the new text

    m.select_range_utf16({5, 6});  // the selection elsewhere
    // The marked "xyz" is replaced although "c" is selected: the mark goes before the selection
    // when no range is given.
    m.replace_text_from_input(std::nullopt, "Q");
    EXPECT_EQ(m.text(), "aQbc");
    EXPECT_EQ(m.selection(), (ByteRange{2, 2}));

    // Marking nothing removes the range and leaves no mark; a selection past
    // the new text is held inside it.
    m.replace_and_mark_text(ui::Utf16Range{1, 2}, "", ui::Utf16Range{0, 5});
    EXPECT_EQ(m.text(), "abc");
    EXPECT_FALSE(m.marked_range());
    EXPECT_EQ(m.selection(), (ByteRange{1, 1}));

    // A code field marks only what it keeps.
    TextFieldModel code(TextFieldKind::OneTimeCode);
    // The asked caret 3 counts the refused "a" as well; only two digits remain, so it is held to
    // 2.
    code.replace_and_mark_text(std::nullopt, "1a2", ui::Utf16Range{3, 3});
    EXPECT_EQ(code.text(), "12");
    EXPECT_EQ(code.marked_range(), (ByteRange{0, 2}));
    EXPECT_EQ(code.selection(), (ByteRange{2, 2}));
}

TEST(TextFieldModel, PlatformEditKinds) {
    TextFieldModel m(TextFieldKind::Email);
    m.replace_text_from_input(std::nullopt, "a");
    EXPECT_EQ(m.last_edit()->kind, TextEditKind::Typing);
    m.select_range_utf16({0, 1});
    m.replace_text_from_input(std::nullopt, "b");
    // The same call as for typing, but it overwrites a selected letter, and that makes it a
    // Replace.
    EXPECT_EQ(m.last_edit()->kind, TextEditKind::Replace);
    m.insert_text_item("c");
    EXPECT_EQ(m.last_edit()->kind, TextEditKind::Typing);
    EXPECT_EQ(m.text(), "bc");
    // An item without text is refused and changes nothing.
    EXPECT_FALSE(m.insert_text_item(std::nullopt));
    m.replace_and_mark_text(std::nullopt, "d", std::nullopt);
    m.insert_text_item("e\nf");  // no line feed turns into a space here
    EXPECT_EQ(m.text(), "bcef");
    // The item replaced the marked "d", so the edit counts as part of that composition and not as
    // typing.
    EXPECT_EQ(m.last_edit()->kind, TextEditKind::Composition);
}

}  // namespace model_test
}  // namespace
