// Drives a text field model with random edit sequences: platform typing and
// composition with arbitrary UTF-16 ranges, the 23 editing actions with an
// arbitrary clipboard, set_text, clear, locks, and raw byte positions. After
// every step the text must be valid UTF-8 within its kind's rules and limit,
// the selection and the marked range must lie on character boundaries inside
// it, the history must hold at most 100 steps, and an undo followed by a redo
// must give back exactly the state before the undo.
//
// Input: the first byte picks the kind; then each step is an operation byte
// followed by what it needs (two-byte numbers, length-prefixed texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/text.hpp"
#include "native-ui/input/editing.hpp"
#include "native-ui/input/model.hpp"

namespace {

// Decodes the fuzz input front to back through one cursor, at_. Reading past the end gives zeros
// and not a failure, so a step whose operands are cut off still runs to its end.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // The cursor stops at size_, so done() stays true once reached and later reads give 0. A
    // number() after the end is thus 0 too.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::size_t number() { return static_cast<std::size_t>(byte()) | (std::size_t{byte()} << 8); }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }
    // An odd byte means no range; an even one is followed by two numbers. Braces evaluate left to
    // right, which fixes start before end in the input. Nothing sorts them, so start may exceed
    // end. After the end of the input the result is 0 to 0, not an absent range.
    std::optional<ui::Utf16Range> range() {
        if (byte() & 1)
            return std::nullopt;
        return ui::Utf16Range{number(), number()};
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. In "é" (C3 A9)
// positions 0 and 2 are boundaries and 1 is not, since A9 & C0 is 80. The end of the text counts,
// which makes 0 valid in an empty text.
bool on_boundary(std::string_view text, std::size_t i) {
    return i == text.size() ||
           (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80);
}

void check_range(std::string_view text, input::ByteRange r) {
    if (r.start > r.end || r.end > text.size() || !on_boundary(text, r.start) ||
        !on_boundary(text, r.end))
        std::abort();
}

// Holds the rules that must be true after any step. UTF-8 validity comes first, because the
// boundary tests and the decoding loop below build on it.
void check(const input::TextFieldModel& m) {
    const std::string_view text = m.text();
    if (!base::is_valid_utf8(text))
        std::abort();
    check_range(text, m.selection());
    if (m.marked_range())
        check_range(text, *m.marked_range());
    std::size_t characters = 0;
    // The loop header advances only the character count; decode_utf8 moves i on past the character
    // it read.
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const char32_t c = base::decode_utf8(text, i);
        // The C0 range, DEL (0x7F) and the C1 range up to 0x9F.
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        switch (m.kind()) {
            case input::TextFieldKind::Email:
                if (control || base::is_white_space(c))
                    std::abort();
                break;
            case input::TextFieldKind::OneTimeCode:
                if (c < '0' || c > '9')
                    std::abort();
                break;
            case input::TextFieldKind::RecoveryCode:
                // The range test must come before the cast: U+0141 cut down to a char would be
                // 0x41, an "A", and would pass.
                if (c >= 0x80 || !base::is_ascii_alnum(static_cast<char>(c)))
                    std::abort();
                break;
            case input::TextFieldKind::Feedback:
                if (control)
                    std::abort();
                break;
        }
    }
    // Feedback is limited in UTF-16 units, where a character above U+FFFF counts as two; the other
    // kinds are limited in decoded characters.
    if (m.kind() == input::TextFieldKind::Feedback) {
        if (base::utf16_length(text) > input::kFeedbackUtf16Limit)
            std::abort();
    } else if (characters > input::limit(m.kind())) {
        std::abort();
    }
    // Both stacks share one limit, so 60 undo steps leave room for at most 40 redo steps when the
    // limit is 100.
    if (m.undo_stack().size() + m.redo_stack().size() > input::kUndoLimit)
        std::abort();
    if (!input::keeps_history(m.kind()) && (!m.undo_stack().empty() || m.last_edit()))
        std::abort();
    // A masked field shows one byte per character, others show the text's own length. For "é1", 3
    // bytes long, that is 2 when masked and 3 otherwise.
    if (m.display_text().size() != (input::is_masked(m.kind()) ? characters : text.size()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    input::TextFieldModel m(static_cast<input::TextFieldKind>(in.byte() & 3));
    std::string clipboard;
    // Input is tested only between steps, and the cap of 200 bounds the run time of a long input.
    for (int steps = 0; !in.done() && steps < 200; ++steps) {
        switch (in.byte() % 14) {
            case 0: {
                // Read in a statement of its own, since the order in which call arguments are
                // evaluated is not fixed and the same bytes could otherwise decode differently.
                const auto r = in.range();
                m.replace_text_from_input(r, in.text());
                break;
            }
            case 1: {
                const auto r = in.range();
                const std::string t = in.text();
                m.replace_and_mark_text(r, t, in.range());
                break;
            }
            case 2:
                m.unmark_text();
                break;
            case 3:
                m.select_range_utf16({in.number(), in.number()});
                break;
            case 4: {
                const auto action =
                    static_cast<input::EditAction>(in.byte() % input::kEditActionCount);
                // The clipboard starts empty and is filled only by an earlier action's copied
                // text, so a paste can follow a cut or copy. An empty one is offered as no
                // clipboard at all.
                const input::Effects fx = input::perform(m, action, [&] {
                    return clipboard.empty() ? std::nullopt : std::optional<std::string>(clipboard);
                });
                if (fx.copied)
                    clipboard = *fx.copied;
                break;
            }
            case 5:
                m.set_text(in.text());
                break;
            case 6:
                m.clear();
                break;
            case 7:
                m.set_disabled((in.byte() & 1) != 0);
                break;
            case 8:
                m.set_read_only((in.byte() & 1) != 0);
                break;
            case 9:
                m.replace_all(in.text());
                break;
            case 10:
                m.insert_text_item(in.text());
                break;
            case 11: {
                // Text, selection and direction are saved before the undo changes them. When
                // undo() reports nothing to undo, there is nothing to compare.
                const std::string text(m.text());
                const input::ByteRange selection = m.selection();
                const bool reversed = m.reversed();
                if (m.undo()) {
                    if (!m.redo() || m.text() != text || m.selection() != selection ||
                        m.reversed() != reversed)
                        std::abort();
                }
                break;
            }
            // Raw positions run up to 65535 and may fall past the end or inside a character;
            // check() then demands a selection on boundaries.
            case 12:
                (in.byte() & 1) ? m.move_to(in.number()) : m.select_to(in.number());
                break;
            case 13: {
                const input::ByteRange r{in.number(), in.number()};
                m.replace_text_in_range(r, in.text(),
                                        static_cast<input::TextEditKind>(in.byte() % 5));
                break;
            }
        }
        check(m);
        // The model's own length must agree with converting the end position from bytes to UTF-16.
        const std::size_t units = m.text_length_utf16();
        if (input::byte_to_utf16(m.text(), m.text().size()) != units)
            std::abort();
    }
    return 0;
}
