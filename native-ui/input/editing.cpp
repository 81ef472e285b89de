/*
 * Applies one editing action to a text field's model and reports what the view has to do next.
 * perform reads the text, selection and caret first, works out a target offset with the grapheme
 * and word helpers, then changes the model through its own methods; copied and submitted text
 * travels back in Effects. The helpers scan the text afresh on each call and hold no state.
 * Offsets are bytes, and a refused action returns an Effects with nothing set.
 */
#include "native-ui/input/editing.hpp"

#include <algorithm>
#include <vector>

#include "native-core/base/text.hpp"

namespace input {
namespace {

// Indexed by the enumerator's value in action_name, so the order must stay that of EditAction.
constexpr std::array<std::string_view, kEditActionCount> kNames{"InputLeft",
                                                                "InputRight",
                                                                "InputWordLeft",
                                                                "InputWordRight",
                                                                "InputHome",
                                                                "InputEnd",
                                                                "InputSelectLeft",
                                                                "InputSelectRight",
                                                                "InputSelectWordLeft",
                                                                "InputSelectWordRight",
                                                                "InputSelectHome",
                                                                "InputSelectEnd",
                                                                "InputSelectAll",
                                                                "InputBackspace",
                                                                "InputDelete",
                                                                "InputDeleteWordBackward",
                                                                "InputDeleteWordForward",
                                                                "InputCopy",
                                                                "InputCut",
                                                                "InputPaste",
                                                                "InputUndo",
                                                                "InputRedo",
                                                                "InputSubmit"};

struct Grapheme {
    std::size_t start;
    std::size_t end;
    bool word;
};

// One qualifying code point is enough, so a letter followed by combining marks is still part of a
// word.
bool is_word_grapheme(std::string_view g) {
    for (std::size_t i = 0; i < g.size();) {
        const char32_t c = base::decode_utf8(g, i);
        if (c == U'_' || base::is_alphabetic(c) || base::is_numeric(c))
            return true;
    }
    return false;
}

// Pairs neighbouring boundaries: 0, 1, 3 give the graphemes 0 to 1 and 1 to 3. Fewer than two
// boundaries give an empty list.
std::vector<Grapheme> graphemes(std::string_view text) {
    const std::vector<std::size_t> b = base::grapheme_boundaries(text);
    std::vector<Grapheme> out;
    out.reserve(b.size());
    for (std::size_t k = 1; k < b.size(); ++k)
        out.push_back({b[k - 1], b[k], is_word_grapheme(text.substr(b[k - 1], b[k] - b[k - 1]))});
    return out;
}

std::string selected_text(const TextFieldModel& field) {
    const ByteRange s = field.selection();
    return std::string(field.text().substr(s.start, s.end - s.start));
}

}  // namespace

std::string_view action_name(EditAction action) {
    return kNames[static_cast<std::size_t>(action)];
}

// Keeps the last boundary strictly below p, so a caret already on a boundary still moves; with
// none below it the answer is 0.
std::size_t previous_grapheme_boundary(std::string_view text, std::size_t p) {
    std::size_t out = 0;
    for (const std::size_t b : base::grapheme_boundaries(text)) {
        if (b >= p)
            break;
        out = b;
    }
    return out;
}

std::size_t next_grapheme_boundary(std::string_view text, std::size_t p) {
    for (const std::size_t b : base::grapheme_boundaries(text)) {
        if (b > p)
            return b;
    }
    return text.size();
}

// Walks backwards over the graphemes that start before p, passes the non-word ones and then
// follows the word run to its first grapheme. In "foo bar", 7 and 5 both give 4, and 4 gives 0;
// text without a word before p gives 0.
std::size_t previous_word_start(std::string_view text, std::size_t p) {
    const std::vector<Grapheme> gs = graphemes(text);
    std::optional<std::size_t> run_start;
    for (auto g = gs.rbegin(); g != gs.rend(); ++g) {
        if (g->start >= p)
            continue;
        if (g->word)
            run_start = g->start;
        else if (run_start)
            break;
    }
    return run_start.value_or(0);
}

// In "foo bar", 0 gives 4 by leaving the word and crossing the gap; 3 gives 4 too, as the first
// word grapheme lies beyond p; 4 gives 7, because a word that starts at p is the current one and
// none follows.
std::size_t next_word_start(std::string_view text, std::size_t p) {
    bool in_word = false;  // a word grapheme has been met
    bool gap = false;      // and a non-word grapheme after it
    for (const Grapheme& g : graphemes(text)) {
        if (g.end <= p)
            continue;
        if (g.word) {
            if (!in_word && g.start > p)
                return g.start;
            if (gap)
                return g.start;
            in_word = true;
        } else if (in_word) {
            gap = true;
        }
    }
    return text.size();
}

Effects perform(TextFieldModel& field, EditAction action, const ClipboardText& clipboard) {
    using enum EditAction;
    // These are taken before anything changes. An edit puts a new string into the model, so text
    // must not be read after one.
    const std::string_view text = field.text();
    const ByteRange sel = field.selection();
    const std::size_t caret = field.caret();
    Effects fx;
    fx.redraw = true;

    // A move collapses a selection to the side it heads for, else goes to `q`.
    const auto move = [&](bool left, std::size_t q) {
        field.move_to(sel.empty() ? q : (left ? sel.start : sel.end));
        field.forget_last_edit();
    };
    const auto select = [&](std::size_t q) {
        field.select_to(q);
        field.forget_last_edit();
    };
    // A selection is always the range; an empty one reaches to `other`.
    const auto remove = [&](std::size_t other, TextEditKind kind) {
        if (field.locked())
            return Effects{};
        // Backspace passes an offset before the caret and Delete one after it, hence the ordering
        // of the two ends.
        const ByteRange range =
            sel.empty() ? ByteRange{std::min(caret, other), std::max(caret, other)} : sel;
        field.replace_text_in_range(range, {}, kind);
        return Effects{true, true, {}, {}};
    };

    switch (action) {
        case InputLeft:
            move(true, previous_grapheme_boundary(text, caret));
            break;
        case InputRight:
            move(false, next_grapheme_boundary(text, caret));
            break;
        case InputWordLeft:
            move(true, previous_word_start(text, caret));
            break;
        case InputWordRight:
            move(false, next_word_start(text, caret));
            break;
        case InputHome:
            field.move_to(0);
            field.forget_last_edit();
            break;
        case InputEnd:
            field.move_to(text.size());
            field.forget_last_edit();
            break;
        case InputSelectLeft:
            select(previous_grapheme_boundary(text, caret));
            break;
        case InputSelectRight:
            select(next_grapheme_boundary(text, caret));
            break;
        case InputSelectWordLeft:
            select(previous_word_start(text, caret));
            break;
        case InputSelectWordRight:
            select(next_word_start(text, caret));
            break;
        case InputSelectHome:
            select(0);
            break;
        case InputSelectEnd:
            select(text.size());
            break;
        case InputSelectAll:
            // Collapsing to 0 first puts the anchor there; select_to alone would keep the old
            // anchor. The caret finishes at the end of the text.
            field.move_to(0);
            field.select_to(text.size());
            field.forget_last_edit();
            break;
        case InputBackspace:
            // Backspace and Delete pass their own kinds, which lets the model merge a run of them
            // into one undo step; the word deletions pass Replace, which never merges.
            return remove(previous_grapheme_boundary(text, caret), TextEditKind::Backspace);
        case InputDelete:
            return remove(next_grapheme_boundary(text, caret), TextEditKind::Delete);
        case InputDeleteWordBackward:
            return remove(previous_word_start(text, caret), TextEditKind::Replace);
        case InputDeleteWordForward:
            return remove(next_word_start(text, caret), TextEditKind::Replace);
        case InputCopy:
            fx.redraw = false;
            // The two code fields keep no history and so don't give out their text. There is no
            // lock check, so a locked field can still be copied from.
            if (keeps_history(field.kind()) && !sel.empty())
                fx.copied = selected_text(field);
            break;
        case InputCut: {
            if (field.locked() || !keeps_history(field.kind()) || sel.empty())
                return {};
            // Read before the replacement below, which takes the selected bytes out of the text.
            fx.copied = selected_text(field);
            // What goes to the clipboard is what leaves the text, also while
            // an input method is composing elsewhere in it.
            const TextEditKind kind =
                field.marked_range() ? TextEditKind::Composition : TextEditKind::Replace;
            field.replace_text_in_range(sel, {}, kind);
            fx.changed = true;
            break;
        }
        case InputPaste: {
            if (field.locked())
                return {};
            // A missing callback counts as an empty clipboard, and a locked field returns before
            // the clipboard is asked. A present but empty text still goes on and removes the
            // selection, or the composing text if there is one.
            std::optional<std::string> pasted = clipboard ? clipboard() : std::nullopt;
            if (!pasted)
                return {};
            // Pasted lines join with spaces (which the kind's filter may drop).
            field.replace_text_in_range(field.marked_range().value_or(sel), *pasted,
                                        TextEditKind::Replace, LineBreaks::AsSpaces);
            fx.changed = true;
            break;
        }
        case InputUndo:
            return field.undo() ? Effects{true, true, {}, {}} : Effects{};
        case InputRedo:
            return field.redo() ? Effects{true, true, {}, {}} : Effects{};
        case InputSubmit:
            if (field.locked())
                return {};
            fx.redraw = false;
            // Set even for an empty text, so the view can tell a submission from none; the field
            // keeps its text.
            fx.submitted = std::string(text);
            break;
    }
    return fx;
}

}  // namespace input
