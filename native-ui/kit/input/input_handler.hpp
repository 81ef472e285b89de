// The text-input interface between the platform and an editable element.
// While the element's focus handle is focused, the element hands the window
// an InputHandler for its box (Element::handle_input); typed text that no
// key binding handled, input-method composition (marked text) and
// candidate-window placement then reach it through these requests. Every
// offset and range counts UTF-16 code units of the element's real text.
// The window host maps Qt's input-method events and queries onto them. UI
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-ui/kit/geometry.hpp"

namespace ui {

struct ClipboardItem;

// A range of UTF-16 offsets; start may exceed end (a reversed request).
struct Utf16Range {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

struct Utf16Selection {
    Utf16Range range;
    bool reversed = false;  // the caret is at the start
    friend bool operator==(const Utf16Selection&, const Utf16Selection&) = default;
};

struct Utf16Text {
    std::string text;  // UTF-8
    Utf16Range range;  // the range that text covers exactly
};

// What an element's text is, so that an input method fits its help to it.
enum class InputPurpose : std::uint8_t {
    Text,
    // An e-mail address: offers its characters, forces no capitals.
    Email,
    // A code that signs the user in: hidden, never predicted or learnt, and
    // never handed to the input method as surrounding text.
    Secret,
};

class InputHandler {
  public:
    virtual ~InputHandler() = default;

    // Queries.
    virtual std::optional<Utf16Selection> selected_range_utf16() = 0;
    virtual std::optional<Utf16Range> marked_range_utf16() = 0;
    virtual std::optional<Utf16Text> text_for_range(Utf16Range range) = 0;
    // Edits. Typed text and the commit of a composition: replaces `range`,
    // or else the marked text, or else the selection.
    virtual void replace_text_from_input(std::optional<Utf16Range> range,
                                         std::string_view text) = 0;
    // A composition in progress: replaces as above and marks the new text;
    // `selection` is relative to the start of the new text.
    virtual void replace_and_mark_text(std::optional<Utf16Range> range, std::string_view text,
                                       std::optional<Utf16Range> selection) = 0;
    virtual void unmark_text() = 0;
    // A clipboard-style item handed over by the platform (a dropped text).
    virtual void insert_clipboard_item(const ClipboardItem& item) = 0;
    // Geometry, in window coordinates; `element_bounds` is the element's box
    // as the window knows it.
    virtual std::optional<Rect> bounds_for_range(Utf16Range range, const Rect& element_bounds) = 0;
    virtual std::optional<std::size_t> utf16_index_at_point(Point point) = 0;
    // Selection and length.
    virtual void select_range_utf16(Utf16Range range) = 0;
    virtual std::optional<std::size_t> text_length_utf16() = 0;
    // Whether text may be typed now. The platform asks twice (whether an
    // input method applies, and whether typed key text goes here); both get
    // this answer.
    virtual bool accepts_text_input() = 0;
    // Plain text unless the element says otherwise.
    virtual InputPurpose input_purpose() { return InputPurpose::Text; }
};

// UTF-16 length of UTF-8 text (4-byte sequences count 2).
std::size_t utf16_length(std::string_view utf8);

}  // namespace ui
