/*
 * Draws a single-line text field and turns platform events into calls on its model, which holds
 * the text, selection, undo history and scroll. Rendering builds the box with its handlers and
 * puts a custom line element inside; that element shapes the line in prepaint, draws it in paint
 * and then hands the shaped line, box and scroll back to the field. Hit-testing and the platform's
 * geometry requests read this stored layout, so they answer for the last painted frame and have
 * nothing to go on before the first. Edits go to the model first, and its answer decides whether
 * the field asks for a redraw, tells its observers, or does neither.
 */
#include "native-ui/input/text_field.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "native-core/base/panic.hpp"
#include "native-ui/input/actions.hpp"
#include "native-ui/kit/input/clipboard.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace input {
namespace {

// The field's one line: laid out as a full-width strip one line high, then
// prepared and painted from the field's state on every paint pass.
class TextElement final : public ui::CustomElement {
  public:
    // The notification count is read here, when the element is built, so it stands for the field's
    // state at render time and can later be compared with that of another element.
    TextElement(std::shared_ptr<TextField> field, bool focused, ui::Rgba placeholder_color,
                ui::Rgba caret_color)
        : field_(std::move(field)),
          focused_(focused),
          placeholder_color_(placeholder_color),
          caret_color_(caret_color),
          field_state_(field_->notifications()) {}

    // The size comes from the parent's width and the line height alone; the text is not shaped
    // until prepaint, so its length has no influence on the layout.
    void request_layout(ui::Style& style, const ui::ElementContext& cx) override {
        style.width = ui::pct(100);
        style.height = ui::px(cx.line_height);
    }

    void prepaint(const ui::Rect& box, const ui::ElementContext& cx) override {
        prepared_ = field_->prepare_line(box, cx, placeholder_color_, caret_color_);
    }

    void paint(const ui::Rect& box, ui::Canvas& canvas, const ui::ElementContext& cx) override {
        // Taking the prepared line out leaves an empty one behind, so each paint needs its own
        // prepaint before it; a second paint without one ends in the panic below.
        PreparedLine prepared = std::exchange(prepared_, PreparedLine{});
        if (!prepared.line)
            base::panic("text line prepared");
        canvas.push_clip(box);
        // Selection rectangles go down before the text so that the glyphs stay on top of them.
        for (const FilledRect& part : prepared.selection) canvas.fill_rect(part.rect, part.color);
        canvas.draw_text(*prepared.line, {box.left() - prepared.scroll, box.top()}, cx.line_height);
        // A steady caret, shown only while the field has focus.
        if (focused_ && prepared.caret)
            canvas.fill_rect(prepared.caret->rect, prepared.caret->color);
        canvas.pop_clip();
        // The shaped line is moved away here, so this has to follow the drawing that reads it. The
        // stored scroll becomes the starting point for the next frame's scroll.
        field_->store_layout(std::move(*prepared.line), box, prepared.scroll);
    }

    // The field notifies whenever what its line shows changes.
    bool paints_like(const ui::CustomElement& before) const override {
        // The cast gives null for an element of another type, which then counts as different. The
        // prepared line is left out of the comparison, as it exists only between prepaint and
        // paint.
        const auto* line = dynamic_cast<const TextElement*>(&before);
        return line != nullptr && line->field_ == field_ && line->focused_ == focused_ &&
               line->placeholder_color_ == placeholder_color_ &&
               line->caret_color_ == caret_color_ && line->field_state_ == field_state_;
    }

  private:
    std::shared_ptr<TextField> field_;
    bool focused_;
    ui::Rgba placeholder_color_;
    ui::Rgba caret_color_;
    // Changes to the text, selection or labels reach the painted line through this count: a change
    // that skips notify() leaves two elements looking alike here.
    std::uint64_t field_state_;
    PreparedLine prepared_;
};

}  // namespace

// Starts from the old scroll, limits it to the valid range, then shifts it just enough to show the
// caret. With a box of 100, a line of 150 and a previous scroll of 0, a caret at 120 needs 121.5,
// so the result is 21.5. Moving the caret back to 10 then gives 10, while a caret at 50 would
// leave 21.5 as it is.
float scroll_for_caret(float previous, float caret_x, float line_width, float box_width,
                       bool empty_text) {
    // Written as a negated comparison so that a NaN width also ends here, along with zero and
    // negative ones.
    if (empty_text || !(box_width > 0))
        return 0;
    // The caret's own width is added so that its bar still fits after the last character: a line
    // of 150 in a box of 100 can scroll by 51.5.
    const float max =
        line_width + kCaretWidth > box_width ? line_width + kCaretWidth - box_width : 0;
    float s = std::clamp(previous, 0.0f, max);
    // NaN passes through std::clamp unchanged, because comparisons with it are false; this test
    // turns it into 0.
    if (!(previous >= 0))
        s = 0;
    if (caret_x < s)
        s = caret_x;
    else if (caret_x + kCaretWidth > box_width + s)
        s = std::min(caret_x + kCaretWidth - box_width, max);
    return s;
}

TextField::TextField(std::string placeholder, TextFieldKind kind, bool dark)
    : model_(kind), placeholder_(std::move(placeholder)), label_(default_label(kind)), dark_(dark) {
    // Tab order follows the kind. Disabling later removes the tab stop, while read-only leaves it,
    // so a read-only field can still be reached and copied from where its kind allows.
    focus_.tab_stop(true).tab_index(tab_index(kind));
}

// Fields have to be owned by a shared_ptr, since render() calls shared_from_this(), which throws
// std::bad_weak_ptr otherwise.
std::shared_ptr<TextField> TextField::create(std::string placeholder, TextFieldKind kind,
                                             bool dark) {
    return std::make_shared<TextField>(std::move(placeholder), kind, dark);
}

std::shared_ptr<TextField> TextField::with_placeholder(std::string_view placeholder,
                                                       TextFieldKind kind, bool dark) {
    return create(std::string(placeholder), kind, dark);
}

void TextField::changed() {
    notify();
    changed_.notify(TextFieldChanged{});
}

// Carries out what an editing action reported. Redraw and changed are separate flags: setting only
// the second tells the observers without asking for a redraw. Observers of a change run before
// those of a submission.
void TextField::apply(const Effects& effects) {
    if (effects.copied)
        ui::write_to_clipboard(ui::ClipboardItem::plain_text(*effects.copied));
    if (effects.redraw)
        notify();
    if (effects.changed)
        changed_.notify(TextFieldChanged{});
    if (effects.submitted)
        submitted_.notify(TextFieldSubmitted{*effects.submitted});
}

// ----- what the root view calls -----

void TextField::set_text(std::string_view text) {
    switch (model_.set_text(text)) {
        case SetTextOutcome::Changed:
            changed();
            break;
        case SetTextOutcome::Redraw:
            notify();
            break;
        case SetTextOutcome::Nothing:
            break;
    }
}

// The change event goes out even if the field was already empty.
void TextField::clear() {
    model_.clear();
    changed();
}

void TextField::set_label(std::string label) {
    if (label == label_)
        return;
    label_ = std::move(label);
    notify();
}

void TextField::set_placeholder(std::string placeholder) {
    if (placeholder == placeholder_)
        return;
    placeholder_ = std::move(placeholder);
    notify();
}

void TextField::set_disabled(bool flag) {
    if (!model_.set_disabled(flag))
        return;
    // Reached only when the flag really changed, which keeps the tab stop in step with the model.
    focus_.tab_stop(!flag);
    notify();
}

void TextField::set_read_only(bool flag) {
    if (model_.set_read_only(flag))
        notify();
}

void TextField::set_dark(bool flag) {
    if (std::exchange(dark_, flag) != flag)
        notify();
}

void TextField::replace_all(std::string_view text) {
    if (model_.replace_all(text))
        changed();
}

ui::Subscription TextField::on_submitted(std::function<void(const TextFieldSubmitted&)> observer) {
    return submitted_.add(std::move(observer));
}

ui::Subscription TextField::on_changed(std::function<void(const TextFieldChanged&)> observer) {
    return changed_.add(std::move(observer));
}

void TextField::perform(EditAction action) {
    // The clipboard is passed as a function rather than as text, so it is read only if the action
    // asks for it.
    const ClipboardText clipboard = [] {
        std::optional<ui::ClipboardItem> item = ui::read_from_clipboard();
        return item ? item->text() : std::nullopt;
    };
    // The namespace is needed: a plain perform would find this member function and not the free
    // one.
    apply(input::perform(model_, action, clipboard));
}

// ----- drawing -----

ui::Element TextField::render(ui::RenderContext& cx) {
    const bool focused = cx.is_focused(focus_);
    const bool d = dark_;
    const std::shared_ptr<TextField> self = shared_from_this();
    // Event handlers hold the weak pointer and do nothing once the field is gone. The line element
    // and the input handler get the strong one.
    const std::weak_ptr<TextField> weak = self;
    const bool masked = is_masked(kind());

    ui::Element root = ui::div();
    // For the code kinds, assistive technology receives the same asterisks as the screen, not the
    // real characters.
    root.set_id(std::string(element_id(kind())))
        .role(masked ? ui::Role::PasswordInput : ui::Role::TextField)
        .accessible_label(label_)
        .accessible_placeholder(placeholder_)
        .accessible_value(masked ? display_text() : std::string(text()))
        .accessible_disabled(disabled());
    if (read_only())
        root.accessible_read_only(true);
    // A locked field does not offer the set-value action at all. The model checks the lock again
    // when the action runs, because the flags may have changed since this render.
    if (!model_.locked()) {
        root.on_accessible_set_value(
            [weak](const std::optional<std::string>& value, ui::EventContext&) {
                if (auto field = weak.lock(); field && value)
                    field->replace_all(*value);
            });
    }
    root.key_context(std::string(kKeyContext)).track_focus(focus_).cursor(ui::Cursor::Text);
    // Walks the actions by number, so EditAction must run from 0 without gaps up to
    // kEditActionCount.
    for (std::size_t a = 0; a < kEditActionCount; ++a) {
        const auto action = static_cast<EditAction>(a);
        root.on_action(registered_name(action),
                       [weak, action](const ui::Action&, ui::EventContext&) {
                           if (auto field = weak.lock())
                               field->perform(action);
                       });
    }
    root.on_mouse_down(ui::MouseButton::Left,
                       [weak](const ui::MouseDownEvent& e, ui::EventContext& ecx) {
                           if (auto field = weak.lock())
                               field->on_mouse_down(e, ecx);
                       })
        .on_mouse_up(ui::MouseButton::Left,
                     [weak](const ui::MouseUpEvent& e, ui::EventContext& ecx) {
                         if (auto field = weak.lock())
                             field->on_mouse_up(e, ecx);
                     })
        .on_mouse_up_out(ui::MouseButton::Left,
                         [weak](const ui::MouseUpEvent& e, ui::EventContext& ecx) {
                             // A drag may end outside the field. Without this handler selecting_
                             // would stay true and later moves without a press would go on
                             // changing the selection.
                             if (auto field = weak.lock())
                                 field->on_mouse_up(e, ecx);
                         })
        .on_mouse_move([weak](const ui::MouseMoveEvent& e, ui::EventContext& ecx) {
            if (auto field = weak.lock())
                field->on_mouse_drag(e, ecx);
        });

    const ui::Rgba accent = native_ui::tint_or_text_dim(d);
    root.flex_row()
        .items_center()
        .w_full()
        .h(ui::px(kFieldHeight))
        .padding_x(ui::rems(0.75f))
        .border(1)
        .rounded(ui::rems(0.5f))
        .border_color(focused ? accent : ui::theme_color(d, "border"))
        .bg(ui::theme_color(d, "background"))
        .text_color(ui::theme_color(d, "text"))
        .text_size(ui::px(kFieldTextSize))
        .line_height(ui::px(kFieldLineHeight))
        .opacity(disabled() ? 0.5f : 1.0f)
        .child(ui::custom(std::make_shared<TextElement>(self, focused,
                                                        ui::theme_color(d, "textDim"), accent))
                   // The platform places candidate windows by the line's own box.
                   .handle_input(focus_, self));
    return root;
}

// Computes a frame without changing the field; the new scroll takes effect only when paint calls
// store_layout. Offsets of the real text are used directly in the drawn string, so for the code
// kinds they agree only as long as each character takes one byte, like its asterisk.
PreparedLine TextField::prepare_line(const ui::Rect& box, const ui::ElementContext& cx,
                                     ui::Rgba placeholder_color, ui::Rgba caret_color) const {
    const bool empty = text().empty();
    const std::string shown = empty ? placeholder_ : display_text();
    const ui::Rgba color = empty ? placeholder_color : cx.text.color;

    std::vector<ui::TextRun> runs;
    const std::optional<ByteRange> marked = model_.marked_range();
    // Splits the line into the parts before, inside and after the marked range. For 10 bytes with
    // 3 to 7 marked, the lengths are 3, 4 and 3, and together they cover the whole string. A
    // placeholder is not split, since the range refers to the real text.
    if (marked && !empty) {
        const std::size_t ms = std::min(marked->start, shown.size());
        // Bounding the end from below by the start keeps the unsigned subtractions below from
        // wrapping around.
        const std::size_t me = std::clamp(marked->end, ms, shown.size());
        for (const ui::TextRun run :
             {ui::TextRun{ms, color, false}, ui::TextRun{me - ms, color, true},
              ui::TextRun{shown.size() - me, color, false}}) {
            if (run.length > 0)
                runs.push_back(run);
        }
    } else {
        runs.push_back({shown.size(), color, false});
    }
    const ui::Font font{cx.text.family, cx.text.size, cx.text.weight};
    PreparedLine out;
    out.line = ui::shape_line(shown, font, runs);

    const ui::ShapedLine& line = *out.line;
    const std::size_t caret = model_.caret();
    out.scroll = scroll_for_caret(model_.scroll_x(), line.x_for_index(caret), line.width(),
                                  box.width, empty);
    // Where the line's own zero lies in window coordinates. With a box starting at 20 and 100
    // wide, a scroll of 21.5 gives -1.5; a caret at 120 is then drawn at 118.5 and ends at 120,
    // the right edge of the box.
    const float origin = box.left() - out.scroll;
    const ByteRange sel = model_.selection();
    if (sel.empty()) {
        out.caret = FilledRect{
            {origin + line.x_for_index(caret), box.top(), kCaretWidth, box.height}, caret_color};
    } else {
        // In visual order: right-to-left text puts its start on the right.
        for (const ui::LineSpan& span : line.spans_for_range(sel.start, sel.end)) {
            out.selection.push_back(
                FilledRect{{origin + span.left, box.top(), span.right - span.left, box.height},
                           caret_color.alpha_scaled(0.2f)});
        }
    }
    return out;
}

// The three values must come from the same paint, because hit-testing combines them. There is no
// notify() here: it runs during paint, and a notification would mark the frame just drawn as
// outdated.
void TextField::store_layout(ui::ShapedLine line, ui::Rect box, float scroll) {
    last_line_ = std::move(line);
    last_bounds_ = box;
    model_.set_scroll_x(scroll);
}

// Gives the nearest index even for points outside the line: 0 above the box, the text's end below
// it. Empty text is answered first, as the stored line may then be the placeholder, whose indices
// mean nothing in the text.
std::size_t TextField::index_for_point(ui::Point point) const {
    if (text().empty() || !last_line_ || !last_bounds_)
        return 0;
    const ui::Rect& b = *last_bounds_;
    if (point.y < b.top())
        return 0;
    if (point.y > b.bottom())
        return text().size();
    const std::size_t i = last_line_->closest_index_for_x(point.x - b.left() + scroll_x());
    // The line is the last one painted: the text may have changed since.
    return model_.floor_boundary(i);
}

// Only the disabled flag blocks a press, so text in a read-only field can still be selected.
void TextField::on_mouse_down(const ui::MouseDownEvent& event, ui::EventContext& cx) {
    if (disabled()) {
        // Nor does the press move the focus onto it.
        cx.prevent_default();
        return;
    }
    selecting_ = true;
    cx.focus(focus_);
    const std::size_t i = index_for_point(event.position);
    // Ends the current undo step, so typing after the click does not merge with typing before it.
    model_.forget_last_edit();
    if (event.modifiers.shift)
        select_to(i);
    else
        move_to(i);
    notify();
}

// Moves arrive without a button held too; only those after a press on this field extend the
// selection.
void TextField::on_mouse_drag(const ui::MouseMoveEvent& event, ui::EventContext&) {
    if (!selecting_)
        return;
    const std::size_t i = index_for_point(event.position);
    model_.forget_last_edit();
    select_to(i);
    notify();
}

void TextField::on_mouse_up(const ui::MouseUpEvent&, ui::EventContext&) {
    selecting_ = false;
}

// ----- platform text input -----

std::optional<ui::Utf16Selection> TextField::selected_range_utf16() {
    return model_.selected_range_utf16();
}

std::optional<ui::Utf16Range> TextField::marked_range_utf16() {
    return model_.marked_range_utf16();
}

std::optional<ui::Utf16Text> TextField::text_for_range(ui::Utf16Range range) {
    return model_.text_for_range(range);
}

void TextField::replace_text_from_input(std::optional<ui::Utf16Range> range,
                                        std::string_view text) {
    if (model_.replace_text_from_input(range, text))
        changed();
}

void TextField::replace_and_mark_text(std::optional<ui::Utf16Range> range, std::string_view text,
                                      std::optional<ui::Utf16Range> selection) {
    if (model_.replace_and_mark_text(range, text, selection))
        changed();
}

void TextField::unmark_text() {
    if (model_.unmark_text())
        notify();
}

void TextField::insert_clipboard_item(const ui::ClipboardItem& item) {
    // This local owns the bytes that the string_view below points to, so it must live until the
    // call returns.
    const std::optional<std::string> text = item.text();
    if (model_.insert_text_item(text ? std::optional<std::string_view>(*text) : std::nullopt))
        changed();
}

// Places the range in the bounds given by the caller, using the line and scroll of the last paint.
// With ends at 40 and 60, a left edge of 20 and a scroll of 10, x is 50 and the width 20.
std::optional<ui::Rect> TextField::bounds_for_range(ui::Utf16Range range,
                                                    const ui::Rect& element_bounds) {
    if (!last_line_)
        return std::nullopt;
    const ByteRange bytes = utf16_to_byte_range(text(), range);
    // The two ends in visual order: in right-to-left text the end lies left.
    const float a = last_line_->x_for_index(bytes.start);
    const float b = last_line_->x_for_index(bytes.end);
    const float left = std::min(a, b);
    const float right = std::max(a, b);
    const float x = element_bounds.left() + left - scroll_x();
    return ui::Rect{x, element_bounds.top(), element_bounds.left() + right - scroll_x() - x,
                    element_bounds.height};
}

// Unlike index_for_point, this answers nothing for a point outside the line instead of choosing
// the nearest end. The bottom edge already counts as outside.
std::optional<std::size_t> TextField::utf16_index_at_point(ui::Point point) {
    if (!last_bounds_ || !last_line_)
        return std::nullopt;
    const ui::Rect& b = *last_bounds_;
    const float x = point.x - b.left() + scroll_x();
    const float y = point.y - b.top();
    if (y < 0 || y >= b.height)
        return std::nullopt;
    const std::optional<std::size_t> i = last_line_->index_for_x(x);
    if (!i)
        return std::nullopt;
    // The index belongs to the painted line, so it is first brought onto a character boundary of
    // the current text and then converted: after "é", byte 2 becomes UTF-16 offset 1.
    return byte_to_utf16(text(), model_.floor_boundary(*i));
}

void TextField::select_range_utf16(ui::Utf16Range range) {
    model_.select_range_utf16(range);
    notify();
}

std::optional<std::size_t> TextField::text_length_utf16() {
    return model_.text_length_utf16();
}

// The masked kinds are settled first; of the remaining two, Feedback is the one that gets the
// plain text purpose.
ui::InputPurpose TextField::input_purpose() {
    if (is_masked(kind()))
        return ui::InputPurpose::Secret;
    return kind() == TextFieldKind::Email ? ui::InputPurpose::Email : ui::InputPurpose::Text;
}

}  // namespace input
