/*
 * Holds a text field's content, selection, composing range and undo history, and lets in only what
 * the field's kind accepts. User and platform edits funnel into replace_text_in_range, which
 * filters the insertion through sanitize_insertion, saves a snapshot when the kind keeps history
 * and swaps in a new string; set_text, clear and the undo steps set the state directly. The text
 * is an immutable shared string, so a snapshot can hold on to an old one. Offsets inside are
 * bytes, and the platform methods convert from and to UTF-16.
 */
#include "native-ui/input/model.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "native-core/base/text.hpp"

namespace input {
namespace {

constexpr std::array<std::string_view, 4> kElementIds{"email-field", "otp-field",
                                                      "recovery-code-field", "feedback-field"};
constexpr std::array<std::string_view, 4> kDefaultLabels{"Email", "One-time code", "Recovery code",
                                                         "Message to the Walkora team"};
constexpr std::array<std::uint16_t, 4> kLimits{256, 6, 32, 0};

// The mask keeps the index between 0 and 3 whatever the value, so the four-entry tables can't be
// overrun: 5 becomes 1.
std::size_t index_of(TextFieldKind kind) {
    return static_cast<std::size_t>(kind) & 3;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// An index past the end becomes the end, and one inside a character steps back to its first byte:
// in "aé", whose bytes are 61 C3 A9, 2 becomes 1.
std::size_t floor_in(std::string_view t, std::size_t index) {
    index = std::min(index, t.size());
    while (index > 0 && index < t.size() && is_continuation(t[index])) --index;
    return index;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// A carriage return isn't counted, so CR LF yields one space: the LF is turned into it and the CR
// is dropped as a control character.
bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\u2028' || c == U'\u2029';
}

bool accepts(TextFieldKind kind, char32_t c) {
    switch (kind) {
        case TextFieldKind::Email:
            // White space takes in the line and paragraph separators.
            return !is_control(c) && !base::is_white_space(c);
        case TextFieldKind::OneTimeCode:
            // The range check comes before the cast, which would cut U+0131 down to 0x31 and let
            // it pass as the digit 1.
            return c < 0x80 && base::is_ascii_digit(static_cast<char>(c));
        case TextFieldKind::RecoveryCode:
            return c < 0x80 && base::is_ascii_alnum(static_cast<char>(c));
        case TextFieldKind::Feedback:
            // The separators would end the one line the field draws and
            // hide the text after them.
            return !is_control(c) && c != U'\u2028' && c != U'\u2029';
    }
    return false;
}

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::size_t utf16_units(char32_t c) {
    return c >= 0x10000 ? 2 : 1;
}

}  // namespace

std::string_view element_id(TextFieldKind kind) {
    return kElementIds[index_of(kind)];
}
std::string_view default_label(TextFieldKind kind) {
    return kDefaultLabels[index_of(kind)];
}
std::uint16_t limit(TextFieldKind kind) {
    return kLimits[index_of(kind)];
}
int tab_index(TextFieldKind kind) {
    return kind == TextFieldKind::Feedback ? 80 : 0;
}
// Also decides in perform whether copy and cut may take the text, so a change here reaches the
// clipboard too.
bool keeps_history(TextFieldKind kind) {
    return kind == TextFieldKind::Email || kind == TextFieldKind::Feedback;
}
bool is_masked(TextFieldKind kind) {
    return kind == TextFieldKind::OneTimeCode || kind == TextFieldKind::RecoveryCode;
}

Sanitized sanitize_insertion(TextFieldKind kind, std::string_view text, ByteRange range,
                             std::string_view insertion, LineBreaks breaks) {
    // Callers pass boundaries inside the text; hold to that whatever comes.
    const auto [lo, hi] = std::minmax(range.start, range.end);
    range = {floor_in(text, lo), floor_in(text, hi)};
    const std::string_view before = text.substr(0, range.start);
    const std::string_view after = text.substr(range.end);
    // The room beside the kept text: UTF-16 units for Feedback, characters
    // for the others.
    const bool units = kind == TextFieldKind::Feedback;
    // Text inside the range is left out of the count, so replacing frees its room. A one-time code
    // "123456" with bytes 2 to 4 replaced by "789" keeps 4, has room for 2 and becomes "127856".
    const std::size_t used = units ? base::utf16_length(before) + base::utf16_length(after)
                                   : characters(before) + characters(after);
    const std::size_t cap = units ? kFeedbackUtf16Limit : limit(kind);
    std::size_t room = used < cap ? cap - used : 0;

    // Malformed bytes are dropped one by one; the first accepted character
    // that does not fit whole ends the insertion.
    std::string cut;
    for (std::size_t i = 0; i < insertion.size() && room > 0;) {
        const std::size_t at = i;
        char32_t c = base::decode_utf8(insertion, i);
        // A genuine U+FFFD takes three bytes, so that character read from any other length stands
        // for malformed input.
        if (c == U'\uFFFD' && i - at != 3)
            continue;
        // Comes before the filter, because Feedback would refuse a line feed but accepts the
        // space; Email refuses the space as well.
        if (breaks == LineBreaks::AsSpaces && is_line_break(c))
            c = U' ';
        if (!accepts(kind, c))
            continue;
        const std::size_t cost = units ? utf16_units(c) : 1;
        if (cost > room)
            break;
        room -= cost;
        base::append_utf8(cut, c);
    }
    Sanitized out;
    out.text.reserve(before.size() + cut.size() + after.size());
    out.text.append(before).append(cut).append(after);
    out.inserted = {range.start, range.start + cut.size()};
    return out;
}

// Rounds down: with "a", U+1F600, "b", unit 2 falls inside the surrogate pair and gives byte 1,
// unit 3 gives byte 5. Offsets past the end give the text's size.
std::size_t utf16_to_byte(std::string_view text, std::size_t utf16) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        const std::size_t n = utf16_units(base::decode_utf8(text, next));
        if (units + n > utf16)
            break;
        units += n;
        i = next;
    }
    return i;
}

std::size_t byte_to_utf16(std::string_view text, std::size_t byte) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size() && i < byte;)
        units += utf16_units(base::decode_utf8(text, i));
    return units;
}

ByteRange utf16_to_byte_range(std::string_view text, ui::Utf16Range range) {
    const auto [lo, hi] = std::minmax(range.start, range.end);
    return {utf16_to_byte(text, lo), utf16_to_byte(text, hi)};
}

ui::Utf16Range byte_to_utf16_range(std::string_view text, ByteRange range) {
    return {byte_to_utf16(text, range.start), byte_to_utf16(text, range.end)};
}

// ----- TextFieldModel -----

TextFieldModel::TextFieldModel(TextFieldKind kind)
    : kind_(kind), text_(std::make_shared<const std::string>()) {}

bool TextFieldModel::set_disabled(bool flag) {
    return std::exchange(disabled_, flag) != flag;
}

bool TextFieldModel::set_read_only(bool flag) {
    return std::exchange(read_only_, flag) != flag;
}

std::string TextFieldModel::display_text() const {
    if (is_masked(kind_))
        return std::string(characters(*text_), '*');
    return *text_;
}

std::size_t TextFieldModel::floor_boundary(std::size_t index) const {
    return floor_in(*text_, index);
}

ByteRange TextFieldModel::clamp(ByteRange range) const {
    const auto [lo, hi] = std::minmax(range.start, range.end);
    return {floor_boundary(lo), floor_boundary(hi)};
}

ByteRange TextFieldModel::replace_text_in_range(ByteRange range, std::string_view insertion,
                                                TextEditKind kind, LineBreaks breaks) {
    range = clamp(range);
    Sanitized next = sanitize_insertion(kind_, *text_, range, insertion, breaks);
    const bool changed = next.text != *text_;
    if (changed && keeps_history(kind_)) {
        // An edit joins the previous undo step when it is of the same kind and the selection is
        // still as that edit left it. Typing "a" at 0 leaves 1 to 1; "b" typed there merges, and
        // one undo removes both. After the caret has moved, a new step begins.
        const bool merges = last_edit_ && kind != TextEditKind::Replace &&
                            last_edit_->kind == kind && last_edit_->selection == selection_ &&
                            last_edit_->reversed == reversed_;
        if (!merges) {
            if (undo_.size() >= kUndoLimit)
                undo_.erase(undo_.begin());
            // The snapshot has to be taken before the text and selection change below, as it is
            // what undo brings back.
            undo_.push_back(snapshot());
        }
        redo_.clear();
    }
    if (changed)
        text_ = std::make_shared<const std::string>(std::move(next.text));
    selection_ = {next.inserted.end, next.inserted.end};
    reversed_ = false;
    marked_.reset();
    if (changed && keeps_history(kind_))
        last_edit_ = LastEdit{selection_, kind, false};
    return next.inserted;
}

void TextFieldModel::restore(const TextFieldSnapshot& s) {
    text_ = s.text;
    selection_ = s.selection;
    reversed_ = s.reversed;
    marked_.reset();
    scroll_x_ = 0;
    // Forgetting the last edit keeps the next typing from joining a step that lies before the
    // restored state.
    last_edit_.reset();
}

bool TextFieldModel::undo() {
    if (locked() || !keeps_history(kind_) || undo_.empty())
        return false;
    TextFieldSnapshot taken = std::move(undo_.back());
    undo_.pop_back();
    redo_.push_back(snapshot());
    restore(taken);
    return true;
}

bool TextFieldModel::redo() {
    if (locked() || !keeps_history(kind_) || redo_.empty())
        return false;
    TextFieldSnapshot taken = std::move(redo_.back());
    redo_.pop_back();
    // No limit check is needed, since this puts back a step that undo took off.
    undo_.push_back(snapshot());
    restore(taken);
    return true;
}

// Not stopped by a lock and not undoable: it filters the text as if the field were empty and drops
// the history even when the text is the same.
SetTextOutcome TextFieldModel::set_text(std::string_view text) {
    Sanitized next = sanitize_insertion(kind_, {}, {}, text);
    const bool changed = next.text != *text_;
    const std::size_t end = next.text.size();
    const bool moved = selection_ != ByteRange{end, end} || reversed_ || marked_.has_value();
    if (changed)
        text_ = std::make_shared<const std::string>(std::move(next.text));
    selection_ = {end, end};
    reversed_ = false;
    marked_.reset();
    clear_history();
    if (changed) {
        scroll_x_ = 0;
        return SetTextOutcome::Changed;
    }
    return moved ? SetTextOutcome::Redraw : SetTextOutcome::Nothing;
}

void TextFieldModel::clear() {
    if (!text_->empty())
        text_ = std::make_shared<const std::string>();
    reversed_ = false;
    marked_.reset();
    scroll_x_ = 0;
    selection_ = {};
    clear_history();
}

// last_edit_ has to go with the lists; kept, it could let the next edit merge and so leave no
// snapshot to undo to.
void TextFieldModel::clear_history() {
    undo_.clear();
    redo_.clear();
    last_edit_.reset();
}

// Unlike set_text, this records an undo step for the kinds that keep history. True means the field
// wasn't locked, not that its text changed.
bool TextFieldModel::replace_all(std::string_view text) {
    if (locked())
        return false;
    replace_text_in_range({0, text_->size()}, text, TextEditKind::Replace);
    return true;
}

void TextFieldModel::move_to(std::size_t index) {
    index = floor_boundary(index);
    selection_ = {index, index};
    reversed_ = false;
}

// Moves the caret end and leaves the anchor. With 3 to 5 selected forwards, 1 first gives 3 to 1;
// the swap makes it 1 to 3 and reversed, so the caret is at 1 and the anchor still at 3.
void TextFieldModel::select_to(std::size_t index) {
    index = floor_boundary(index);
    (reversed_ ? selection_.start : selection_.end) = index;
    if (selection_.end < selection_.start) {
        std::swap(selection_.start, selection_.end);
        reversed_ = !reversed_;
    }
}

void TextFieldModel::set_selection(ByteRange range, bool reversed) {
    selection_ = clamp(range);
    reversed_ = reversed;
}

// ----- platform text input -----

ui::Utf16Selection TextFieldModel::selected_range_utf16() const {
    return {byte_to_utf16_range(*text_, selection_), reversed_};
}

std::optional<ui::Utf16Range> TextFieldModel::marked_range_utf16() const {
    if (!marked_)
        return std::nullopt;
    return byte_to_utf16_range(*text_, *marked_);
}

ui::Utf16Text TextFieldModel::text_for_range(ui::Utf16Range range) const {
    const ByteRange bytes = utf16_to_byte_range(*text_, range);
    return {text_->substr(bytes.start, bytes.end - bytes.start),
            byte_to_utf16_range(*text_, bytes)};
}

// An explicit range wins, then the composing text, then the selection.
ByteRange TextFieldModel::platform_range(std::optional<ui::Utf16Range> range) const {
    if (range)
        return utf16_to_byte_range(*text_, *range);
    if (marked_)
        return *marked_;
    return selection_;
}

bool TextFieldModel::replace_text_from_input(std::optional<ui::Utf16Range> range,
                                             std::string_view text) {
    if (locked())
        return false;
    const ByteRange target = platform_range(range);
    // Chosen while marked_ is still set, since the replacement resets it. A commit counts as
    // Composition and can join the composing step; plain insertion is Typing, and replacing or
    // deleting gets a step of its own.
    TextEditKind kind = TextEditKind::Typing;
    if (marked_)
        kind = TextEditKind::Composition;
    else if (!target.empty() || text.empty())
        kind = TextEditKind::Replace;
    replace_text_in_range(target, text, kind);
    return true;
}

bool TextFieldModel::replace_and_mark_text(std::optional<ui::Utf16Range> range,
                                           std::string_view text,
                                           std::optional<ui::Utf16Range> selection) {
    if (locked())
        return false;
    const ByteRange inserted =
        replace_text_in_range(platform_range(range), text, TextEditKind::Composition);
    if (!inserted.empty())
        marked_ = inserted;
    if (selection) {
        const std::string_view new_text =
            std::string_view(*text_).substr(inserted.start, inserted.end - inserted.start);
        // The selection counts from the start of the inserted text. If "né" went in at bytes 4 to
        // 7, units 1 to 2 are its bytes 1 to 3, and the field selects 5 to 7.
        const ByteRange within = utf16_to_byte_range(new_text, *selection);
        selection_ = {inserted.start + within.start, inserted.start + within.end};
    } else {
        selection_ = {inserted.end, inserted.end};
    }
    reversed_ = false;
    // The next update or the commit finds this selection unchanged and
    // merges, so a whole composition is one undo step.
    if (keeps_history(kind_))
        last_edit_ = LastEdit{selection_, TextEditKind::Composition, false};
    return true;
}

bool TextFieldModel::insert_text_item(std::optional<std::string_view> text) {
    if (locked() || !text)
        return false;
    return replace_text_from_input(std::nullopt, *text);
}

// The composed text stays; forgetting the last edit makes the next composition start its own undo
// step.
bool TextFieldModel::unmark_text() {
    if (!marked_)
        return false;
    marked_.reset();
    last_edit_.reset();
    return true;
}

void TextFieldModel::select_range_utf16(ui::Utf16Range range) {
    selection_ = utf16_to_byte_range(*text_, range);
    reversed_ = false;
    last_edit_.reset();
}

std::size_t TextFieldModel::text_length_utf16() const {
    return base::utf16_length(*text_);
}

}  // namespace input
