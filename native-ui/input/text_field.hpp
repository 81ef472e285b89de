// `TextField`: the single-line text input of the main window (the sign-in
// e-mail address, the six-digit code, the browser recovery code and the
// problem-report message). A view of the UI kit around a TextFieldModel: it
// draws the box, one shaped line scrolled so that the caret stays in view,
// the selection and the caret; it answers the platform's text-input
// requests (typing, input-method composition, candidate-window placement);
// it turns presses and drags into caret moves and selections; and it runs
// the editing actions bound in the key context "WalkoraTextInput".
//
// The root view creates the fields once, pushes text, labels and the
// disabled, read-only and dark flags into them, and hears TextFieldChanged
// after every edit and TextFieldSubmitted on Enter. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/input/editing.hpp"
#include "native-ui/input/model.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/input/input_handler.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/subscription.hpp"
#include "native-ui/kit/tree/view.hpp"

namespace input {

// Enter in a field: its whole real text (never the masked form).
struct TextFieldSubmitted {
    std::string text;
};
// After every edit, whether or not it changed the text.
struct TextFieldChanged {};

inline constexpr float kCaretWidth = 1.5f;
inline constexpr float kFieldHeight = 42;
inline constexpr float kFieldTextSize = 13;
inline constexpr float kFieldLineHeight = 22;

// How far the line is shifted left so that the caret's bar stays inside a
// box `box_width` wide: starts from `previous`, never shows more than the end
// of the line plus the caret, and moves only when the caret would leave.
float scroll_for_caret(float previous, float caret_x, float line_width, float box_width,
                       bool empty_text);

struct FilledRect {
    ui::Rect rect;
    ui::Rgba color;
};

// What a frame's prepaint hands to its paint.
struct PreparedLine {
    std::optional<ui::ShapedLine> line;
    float scroll = 0;
    std::optional<FilledRect> caret;  // only with an empty selection
    // Only with a non-empty selection: one rectangle per stretch of the line
    // it covers, left to right (more than one where right-to-left and
    // left-to-right text meet inside it).
    std::vector<FilledRect> selection;
};

class TextField final : public ui::View,
                        public ui::InputHandler,
                        public std::enable_shared_from_this<TextField> {
  public:
    static std::shared_ptr<TextField> create(std::string placeholder, TextFieldKind kind,
                                             bool dark);
    static std::shared_ptr<TextField> with_placeholder(std::string_view placeholder,
                                                       TextFieldKind kind, bool dark);

    // ----- state -----
    TextFieldKind kind() const { return model_.kind(); }
    std::string_view text() const { return model_.text(); }
    const TextFieldModel& model() const { return model_; }
    const std::string& placeholder() const { return placeholder_; }
    const std::string& label() const { return label_; }
    const ui::FocusHandle& focus_handle() const { return focus_; }
    bool dark() const { return dark_; }
    bool disabled() const { return model_.disabled(); }
    bool read_only() const { return model_.read_only(); }
    bool selecting() const { return selecting_; }
    const std::optional<ui::ShapedLine>& last_line() const { return last_line_; }
    const std::optional<ui::Rect>& last_bounds() const { return last_bounds_; }
    float scroll_x() const { return model_.scroll_x(); }
    // Asterisks for the code kinds, else the text.
    std::string display_text() const { return model_.display_text(); }

    // ----- what the root view calls -----
    void set_text(std::string_view text);
    void clear();
    void clear_history() { model_.clear_history(); }
    void set_label(std::string label);
    // The words shown while the field is empty (they follow the language).
    void set_placeholder(std::string placeholder);
    void set_disabled(bool flag);
    void set_read_only(bool flag);
    void set_dark(bool flag);
    // The accessibility set-value action; nothing while disabled or read-only.
    void replace_all(std::string_view text);

    // ----- events -----
    ui::Subscription on_submitted(std::function<void(const TextFieldSubmitted&)> observer);
    ui::Subscription on_changed(std::function<void(const TextFieldChanged&)> observer);

    // ----- editing actions -----
    // Runs one action on this field with the system clipboard.
    void perform(EditAction action);

    // ----- drawing and pointer -----
    ui::Element render(ui::RenderContext& cx) override;
    // The line of a frame: shaping, scrolling, caret and selection.
    PreparedLine prepare_line(const ui::Rect& box, const ui::ElementContext& cx,
                              ui::Rgba placeholder_color, ui::Rgba caret_color) const;
    // Kept from each paint for hit-testing and the platform's geometry.
    void store_layout(ui::ShapedLine line, ui::Rect box, float scroll);
    // The byte index of the text closest to a window point.
    std::size_t index_for_point(ui::Point point) const;
    void on_mouse_down(const ui::MouseDownEvent& event, ui::EventContext& cx);
    void on_mouse_drag(const ui::MouseMoveEvent& event, ui::EventContext& cx);
    void on_mouse_up(const ui::MouseUpEvent& event, ui::EventContext& cx);
    void move_to(std::size_t index) { model_.move_to(index); }
    void select_to(std::size_t index) { model_.select_to(index); }

    // ----- platform text input -----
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
    bool accepts_text_input() override { return model_.accepts_text_input(); }
    // The code kinds are secrets; the e-mail field holds an address.
    ui::InputPurpose input_purpose() override;

    TextField(std::string placeholder, TextFieldKind kind, bool dark);

  private:
    void changed();
    void apply(const Effects& effects);

    TextFieldModel model_;
    std::string placeholder_;
    std::string label_;
    ui::FocusHandle focus_;
    bool dark_ = false;
    bool selecting_ = false;
    std::optional<ui::ShapedLine> last_line_;
    std::optional<ui::Rect> last_bounds_;
    ui::ObserverList<const TextFieldSubmitted&> submitted_;
    ui::ObserverList<const TextFieldChanged&> changed_;
};

}  // namespace input
