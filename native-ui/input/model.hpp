// The state of one single-line text field and every change of it: the kind
// with its input rules and limits, the editing core through which each
// change of the text passes, undo and redo with their merge rule, the
// operations the root view calls, and the platform text-input requests in
// UTF-16 terms. Plain logic without Qt: the view around it (text_field.hpp)
// redraws and emits events as the answers here tell it, and the fuzz target
// drives it directly.
//
// Positions are byte offsets into the UTF-8 text and always lie on character
// boundaries; UTF-16 offsets appear only in the platform requests. The text
// is always valid UTF-8: malformed bytes of an insertion are dropped with the
// characters the kind refuses. UI thread only (any one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/input/input_handler.hpp"

namespace input {

enum class TextFieldKind : std::uint8_t {
    Email = 0,
    OneTimeCode = 1,
    RecoveryCode = 2,
    Feedback = 3
};

// Who made an edit; decides whether it merges into the previous undo step.
enum class TextEditKind : std::uint8_t {
    Typing = 0,  // one typed insertion at a caret, nothing composing
    Backspace = 1,
    Delete = 2,
    Composition = 3,  // input-method work while text is marked
    Replace = 4,      // everything else; never merges
};

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool empty() const { return start == end; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline constexpr std::size_t kUndoLimit = 100;
inline constexpr std::size_t kFeedbackUtf16Limit = 2000;

std::string_view element_id(TextFieldKind kind);
std::string_view default_label(TextFieldKind kind);
// In characters; the Feedback entry is 0 (that kind counts UTF-16 units
// against kFeedbackUtf16Limit).
std::uint16_t limit(TextFieldKind kind);
int tab_index(TextFieldKind kind);
// Email and Feedback keep undo history and may be copied from.
bool keeps_history(TextFieldKind kind);
// The code kinds are shown as one "*" per character.
bool is_masked(TextFieldKind kind);

struct Sanitized {
    std::string text;    // the whole new text
    ByteRange inserted;  // where the kept insertion lies in it
};

// What becomes of the line breaks of an insertion (a field never holds
// one): typed and dropped text leaves them to the kind's filter, pasted text
// turns each line feed, line separator (U+2028) and paragraph separator
// (U+2029) into a space first, which the kind's filter then judges.
enum class LineBreaks : std::uint8_t { Filtered, AsSpaces };

// The kind's input rule: keeps the characters of `insertion` the kind
// accepts, cuts them to the room left beside text[range], and splices them
// in. Reading stops once the room is used up, so a huge insertion costs no
// more than the little a field can hold.
Sanitized sanitize_insertion(TextFieldKind kind, std::string_view text, ByteRange range,
                             std::string_view insertion, LineBreaks breaks = LineBreaks::Filtered);

// UTF-16 offsets and byte offsets of `text`. A UTF-16 offset inside a
// surrogate pair falls back to the start of its character; one past the
// text gives the text's length. A reversed UTF-16 range is normalised.
std::size_t utf16_to_byte(std::string_view text, std::size_t utf16);
std::size_t byte_to_utf16(std::string_view text, std::size_t byte);
ByteRange utf16_to_byte_range(std::string_view text, ui::Utf16Range range);
ui::Utf16Range byte_to_utf16_range(std::string_view text, ByteRange range);

using SharedText = std::shared_ptr<const std::string>;

// The state just before a change: one undo or redo entry.
struct TextFieldSnapshot {
    SharedText text;
    ByteRange selection;
    bool reversed = false;
};

// The most recent edit that may absorb the next one.
struct LastEdit {
    ByteRange selection;
    TextEditKind kind = TextEditKind::Replace;
    bool reversed = false;
    friend bool operator==(const LastEdit&, const LastEdit&) = default;
};

// What set_text did, so the view knows whether to redraw and to emit.
enum class SetTextOutcome : std::uint8_t { Nothing, Redraw, Changed };

class TextFieldModel {
  public:
    explicit TextFieldModel(TextFieldKind kind);

    TextFieldKind kind() const { return kind_; }
    std::string_view text() const { return *text_; }
    const SharedText& shared_text() const { return text_; }
    ByteRange selection() const { return selection_; }
    bool reversed() const { return reversed_; }
    // The moving end of the selection.
    std::size_t caret() const { return reversed_ ? selection_.start : selection_.end; }
    std::optional<ByteRange> marked_range() const { return marked_; }
    const std::vector<TextFieldSnapshot>& undo_stack() const { return undo_; }
    const std::vector<TextFieldSnapshot>& redo_stack() const { return redo_; }
    std::optional<LastEdit> last_edit() const { return last_edit_; }
    float scroll_x() const { return scroll_x_; }
    void set_scroll_x(float x) { scroll_x_ = x; }

    bool disabled() const { return disabled_; }
    bool read_only() const { return read_only_; }
    // Both answer whether the flag changed.
    bool set_disabled(bool flag);
    bool set_read_only(bool flag);
    // No change of the text is allowed.
    bool locked() const { return disabled_ || read_only_; }

    // The text to draw: asterisks for the code kinds.
    std::string display_text() const;

    // ----- the editing core -----
    // Replaces `range` with what the kind keeps of `insertion`, records undo
    // (merging as the last edit allows), puts the caret after the insertion
    // and drops the marked range. Answers the inserted range. Ignores the
    // locks: callers check them.
    ByteRange replace_text_in_range(ByteRange range, std::string_view insertion, TextEditKind kind,
                                    LineBreaks breaks = LineBreaks::Filtered);

    // Both answer whether they did anything (a redraw and a change event).
    bool undo();
    bool redo();

    SetTextOutcome set_text(std::string_view text);
    void clear();
    void clear_history();
    // The whole text replaced as one Replace edit; false while locked.
    bool replace_all(std::string_view text);

    // ----- caret and selection -----
    void move_to(std::size_t index);
    void select_to(std::size_t index);
    void set_selection(ByteRange range, bool reversed);
    void forget_last_edit() { last_edit_.reset(); }
    // The nearest character boundary at or before `index`, inside the text.
    std::size_t floor_boundary(std::size_t index) const;

    // ----- platform text input (UTF-16) -----
    ui::Utf16Selection selected_range_utf16() const;
    std::optional<ui::Utf16Range> marked_range_utf16() const;
    ui::Utf16Text text_for_range(ui::Utf16Range range) const;
    // The three edits answer false, doing nothing, while locked.
    bool replace_text_from_input(std::optional<ui::Utf16Range> range, std::string_view text);
    bool replace_and_mark_text(std::optional<ui::Utf16Range> range, std::string_view text,
                               std::optional<ui::Utf16Range> selection);
    bool insert_text_item(std::optional<std::string_view> text);
    // Answers whether a marked range was dropped (then the view redraws).
    bool unmark_text();
    void select_range_utf16(ui::Utf16Range range);
    std::size_t text_length_utf16() const;
    bool accepts_text_input() const { return !locked(); }

  private:
    ByteRange clamp(ByteRange range) const;
    TextFieldSnapshot snapshot() const { return {text_, selection_, reversed_}; }
    void restore(const TextFieldSnapshot& s);
    // The range of a platform edit without a given range.
    ByteRange platform_range(std::optional<ui::Utf16Range> range) const;

    TextFieldKind kind_;
    SharedText text_;
    ByteRange selection_;
    bool reversed_ = false;
    std::optional<ByteRange> marked_;
    std::vector<TextFieldSnapshot> undo_;
    std::vector<TextFieldSnapshot> redo_;
    std::optional<LastEdit> last_edit_;
    float scroll_x_ = 0;
    bool disabled_ = false;
    bool read_only_ = false;
};

}  // namespace input
