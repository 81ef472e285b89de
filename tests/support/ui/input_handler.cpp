#include "support/ui/input_handler.hpp"

#include <QString>
#include <algorithm>

#include "native-ui/kit/input/clipboard.hpp"

namespace test_support {
namespace {

std::u16string to_u16(std::string_view utf8) {
    const QString q = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return q.toStdU16String();
}

std::string to_utf8(const std::u16string& s) {
    return QString::fromStdU16String(s).toStdString();
}

std::string show(std::optional<ui::Utf16Range> r) {
    if (!r)
        return "-";
    return std::to_string(r->start) + ".." + std::to_string(r->end);
}

}  // namespace

std::string RecordingInputHandler::text() const {
    return to_utf8(text_);
}

void RecordingInputHandler::set_text(std::string_view utf8) {
    text_ = to_u16(utf8);
    selection = {{text_.size(), text_.size()}, false};
    marked.reset();
}

std::optional<ui::Utf16Selection> RecordingInputHandler::selected_range_utf16() {
    return selection;
}

std::optional<ui::Utf16Range> RecordingInputHandler::marked_range_utf16() {
    return marked;
}

std::optional<ui::Utf16Text> RecordingInputHandler::text_for_range(ui::Utf16Range range) {
    const std::size_t a = std::min({range.start, range.end, text_.size()});
    const std::size_t b = std::min(std::max(range.start, range.end), text_.size());
    return ui::Utf16Text{to_utf8(text_.substr(a, b - a)), {a, b}};
}

void RecordingInputHandler::replace_text_from_input(std::optional<ui::Utf16Range> range,
                                                    std::string_view text) {
    calls.push_back("replace(" + show(range) + "," + std::string(text) + ")");
    ui::Utf16Range r = range ? *range : marked ? *marked : selection.range;
    r.end = std::min(r.end, text_.size());
    r.start = std::min(r.start, r.end);
    const std::u16string inserted = to_u16(text);
    text_.replace(r.start, r.end - r.start, inserted);
    const std::size_t caret = r.start + inserted.size();
    selection = {{caret, caret}, false};
    marked.reset();
}

void RecordingInputHandler::replace_and_mark_text(std::optional<ui::Utf16Range> range,
                                                  std::string_view text,
                                                  std::optional<ui::Utf16Range> sel) {
    calls.push_back("mark(" + show(range) + "," + std::string(text) + "," + show(sel) + ")");
    ui::Utf16Range r = range ? *range : marked ? *marked : selection.range;
    r.end = std::min(r.end, text_.size());
    r.start = std::min(r.start, r.end);
    const std::u16string inserted = to_u16(text);
    text_.replace(r.start, r.end - r.start, inserted);
    const std::size_t end = r.start + inserted.size();
    marked = inserted.empty() ? std::nullopt : std::optional<ui::Utf16Range>({r.start, end});
    if (sel) {
        selection = {{r.start + std::min(sel->start, inserted.size()),
                      r.start + std::min(sel->end, inserted.size())},
                     false};
    } else {
        selection = {{end, end}, false};
    }
}

void RecordingInputHandler::unmark_text() {
    calls.push_back("unmark");
    marked.reset();
}

void RecordingInputHandler::insert_clipboard_item(const ui::ClipboardItem& item) {
    calls.push_back("clipboard(" + item.text().value_or("") + ")");
    if (const auto t = item.text()) {
        replace_text_from_input(std::nullopt, *t);
        calls.pop_back();
    }
}

std::optional<ui::Rect> RecordingInputHandler::bounds_for_range(ui::Utf16Range range,
                                                                const ui::Rect& bounds) {
    const float x = bounds.x + static_cast<float>(range.start) * unit_width;
    return ui::Rect{x, bounds.y, static_cast<float>(range.end - range.start) * unit_width,
                    bounds.height};
}

std::optional<std::size_t> RecordingInputHandler::utf16_index_at_point(ui::Point point) {
    if (point.x < 0)
        return std::nullopt;
    return std::min(text_.size(), static_cast<std::size_t>(point.x / unit_width));
}

void RecordingInputHandler::select_range_utf16(ui::Utf16Range range) {
    calls.push_back("select(" + show(range) + ")");
    selection = {{std::min(range.start, range.end), std::max(range.start, range.end)}, false};
}

std::optional<std::size_t> RecordingInputHandler::text_length_utf16() {
    return text_.size();
}

}  // namespace test_support
