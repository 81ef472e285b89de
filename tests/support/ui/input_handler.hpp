// A text-input handler for tests: a single line of text with a selection
// and a marked (composing) range, in UTF-16 offsets, that records the
// requests it hears. It stands where an editable element's own handler
// goes. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/input/input_handler.hpp"

namespace test_support {

class RecordingInputHandler final : public ui::InputHandler {
  public:
    std::optional<ui::Utf16Selection> selected_range_utf16() override;
    std::optional<ui::Utf16Range> marked_range_utf16() override;
    std::optional<ui::Utf16Text> text_for_range(ui::Utf16Range range) override;
    void replace_text_from_input(std::optional<ui::Utf16Range> range,
                                 std::string_view text) override;
    void replace_and_mark_text(std::optional<ui::Utf16Range> range, std::string_view text,
                               std::optional<ui::Utf16Range> selection) override;
    void unmark_text() override;
    void insert_clipboard_item(const ui::ClipboardItem& item) override;
    std::optional<ui::Rect> bounds_for_range(ui::Utf16Range range,
                                             const ui::Rect& element_bounds) override;
    std::optional<std::size_t> utf16_index_at_point(ui::Point point) override;
    void select_range_utf16(ui::Utf16Range range) override;
    std::optional<std::size_t> text_length_utf16() override;
    bool accepts_text_input() override { return accepting; }

    // The text as UTF-8.
    std::string text() const;
    void set_text(std::string_view utf8);

    bool accepting = true;
    ui::Utf16Selection selection;
    std::optional<ui::Utf16Range> marked;
    // One line per request: "replace(range|-,text)", "mark(...)" and so on.
    std::vector<std::string> calls;
    // Each UTF-16 unit is this wide when placing ranges and points.
    float unit_width = 8;

  private:
    std::u16string text_;
};

}  // namespace test_support
