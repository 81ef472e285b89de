// Element trees: the plain values that render functions return. A view
// builds a fresh tree on every redraw; the kit lays it out (layout.hpp) and
// paints it (surface.hpp). Elements carry stable ids (focus, hover and
// animation state are kept by id across redraws), a flexbox-like style, and
// children. Nothing here needs a display or Qt; build trees on the UI thread.
//
// Builders read like the style they set:
//   ui::div().id("stage").flex_row().grow(1).padding_x(ui::px(36))
//       .child(ui::text("Overview").text_size(ui::px(13)))
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/scroll.hpp"

namespace ui {

class Action;
class Canvas;
class CustomElement;
class Image;
class InputHandler;
class View;
// Listeners, focus, scrolling and accessibility data of an element
// (handlers.hpp); shared copy-on-write between copies of an element.
struct Handlers;

using ImageRef = std::shared_ptr<const Image>;

enum class Display : std::uint8_t {
    Block,  // children stacked top to bottom, each as wide as the box
    Flex,
    None,  // not laid out, not painted
};
enum class Direction : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Auto, Start, End, Center, Stretch };
enum class Justify : std::uint8_t {
    Start,
    End,
    Center,
    SpaceBetween,
    SpaceAround,
    SpaceEvenly,
    Stretch
};
enum class Position : std::uint8_t { Relative, Absolute };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class TextAlign : std::uint8_t { Left, Center, Right };
// How a picture meets its box: stretched over it, or scaled as large as it
// fits with its proportions kept, centred.
enum class ObjectFit : std::uint8_t { Fill, Contain };
enum class Cursor : std::uint8_t {
    Default,
    Pointer,
    Text,
    Move,
    ResizeHorizontal,
    ResizeVertical,
    ResizeDiagonal,
    ResizeAntiDiagonal,
    NotAllowed
};

struct GradientStop {
    Rgba color;
    float position = 0;  // 0..1 along the gradient line
    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// A CSS-style linear gradient: 0° points up, 90° right, 135° to the
// bottom-right corner; the line is long enough to reach the corners.
struct LinearGradient {
    float angle = 180;
    std::vector<GradientStop> stops;
    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

using Fill = std::variant<std::monostate, Rgba, LinearGradient>;

// Text properties. Every field is inherited by descendants unless set.
struct TextStyle {
    std::optional<std::string> family;  // ".SystemUIFont" names the platform UI font
    std::optional<Length> size;
    std::optional<int> weight;          // 100..900
    std::optional<Length> line_height;  // px or rem; unset: the font's own spacing
    std::optional<Rgba> color;
    std::optional<TextAlign> align;
    std::optional<bool> wrap;       // false: one line, no breaks
    std::optional<int> line_clamp;  // at most this many lines, the rest cut off
    std::optional<bool> truncate;   // end a cut line with "…"
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The text properties in force at one element, after inheritance.
struct ResolvedTextStyle {
    std::string family;
    float size = 16;
    int weight = 400;
    float line_height = 0;  // 0: the font's own line spacing
    Rgba color = kBlack;
    TextAlign align = TextAlign::Left;
    bool wrap = true;
    int line_clamp = 0;  // 0: no limit
    bool truncate = false;
    friend bool operator==(const ResolvedTextStyle&, const ResolvedTextStyle&) = default;
};

struct Style {
    Display display = Display::Block;
    Direction direction = Direction::Row;
    bool wrap = false;
    float grow = 0;
    float shrink = 1;
    Length basis = automatic;
    Length width = automatic;
    Length height = automatic;
    Length min_width = automatic;  // automatic: the content's minimum for flex items
    Length min_height = automatic;
    Length max_width = automatic;  // automatic: none
    Length max_height = automatic;
    Length gap_x = px(0);  // between items of a row
    Length gap_y = px(0);  // between rows (or items of a column)
    Edges<Length> padding{px(0), px(0), px(0), px(0)};
    Edges<Length> margin{px(0), px(0), px(0), px(0)};
    // Absolute: distances from the parent's padding box. Relative: the box
    // is moved by top/left (or -bottom/-right) after layout.
    Edges<Length> inset{};
    Align align_items = Align::Stretch;
    Align align_self = Align::Auto;
    Justify justify = Justify::Start;
    Justify align_content = Justify::Stretch;
    Position position = Position::Relative;
    Overflow overflow_x = Overflow::Visible;
    Overflow overflow_y = Overflow::Visible;
    // Below 1 the element and its subtree are drawn together first and then
    // blended as one picture, so parts that overlap do not show through.
    float opacity = 1;
    Edges<float> border{};
    Rgba border_color = kTransparent;
    Corners<Length> radius{px(0), px(0), px(0), px(0)};
    Fill background;
    TextStyle text;
    std::optional<Cursor> cursor;  // inherited like CSS
    // Images and SVG documents; unset: images fill their box, SVG documents
    // are contained in it.
    std::optional<ObjectFit> fit;
    friend bool operator==(const Style&, const Style&) = default;
};

// The box of an element after the most recent layout; views hand a cell to
// an element with `record_bounds` and read it later (a dropdown reads its
// trigger's box to place its option list).
struct BoundsCell {
    std::optional<Rect> bounds;  // window coordinates
};

// Where an anchored overlay goes, in window coordinates.
struct AnchorPlacement {
    Point origin;
    std::optional<float> width;  // unset: the content's own width
};

struct Animation {
    std::chrono::milliseconds duration{0};
    bool repeat = false;
    std::function<float(float)> easing;  // unset: linear
};

struct AnimationSpec {
    std::string id;
    Animation timing;
    std::function<void(Style&, float progress)> frame;
};

// Behaviour builders are defined with the input layer (element_behaviour.cpp).
#define WALKORA_UI_BEHAVIOUR(name, params) \
    Element& name params&;                 \
    Element&& name params&&;

#define WALKORA_UI_SETTER(name, params, ...) \
    Element& name params& {                  \
        __VA_ARGS__;                         \
        return *this;                        \
    }                                        \
    Element&& name params&& {                \
        __VA_ARGS__;                         \
        return std::move(*this);             \
    }

class Element {
  public:
    enum class Kind : std::uint8_t { Div, Text, Image, Svg, Custom, View, Anchored };

    Kind kind = Kind::Div;
    std::string id;
    Style style;
    std::vector<Element> children;
    std::string text;  // Text: UTF-8 plain text; Svg: the SVG document
    ImageRef image;
    std::shared_ptr<CustomElement> custom;
    std::shared_ptr<View> view;
    std::function<std::optional<AnchorPlacement>()> anchor;
    std::shared_ptr<const AnimationSpec> animation;
    std::shared_ptr<BoundsCell> bounds_cell;
    std::function<Element()> tooltip;
    bool drag_area = false;  // the window system treats a press here as a caption press
    // The element and its subtree take no pointer hits: presses, hover and
    // the cursor go to what lies beneath (a decorative overlay, a backdrop).
    bool click_through = false;
    // The element and its subtree, plain boxes (a window's backdrop), are
    // painted once into a picture that later frames copy while they look
    // the same.
    bool kept_as_picture = false;
    // How far a scroll container's content is moved up and left; clamped to
    // the content by the layout.
    Point scroll_offset;
    std::shared_ptr<Handlers> handlers;

    // Identity and tree.
    WALKORA_UI_SETTER(set_id, (std::string v), id = std::move(v))
    WALKORA_UI_SETTER(child, (Element e), children.push_back(std::move(e)))
    WALKORA_UI_SETTER(child, (std::string t), children.push_back(make_text(std::move(t))))
    WALKORA_UI_SETTER(child, (const char* t), children.push_back(make_text(t)))
    WALKORA_UI_SETTER(add_children, (std::vector<Element> v),
                      for (Element& e
                           : v) children.push_back(std::move(e)))
    WALKORA_UI_SETTER(with_style, (const std::function<void(Style&)>& edit), edit(style))

    // Display and flex.
    WALKORA_UI_SETTER(block, (), style.display = Display::Block)
    WALKORA_UI_SETTER(flex, (), style.display = Display::Flex)
    WALKORA_UI_SETTER(hidden, (), style.display = Display::None)
    WALKORA_UI_SETTER(flex_row, (),
                      (style.display = Display::Flex, style.direction = Direction::Row))
    WALKORA_UI_SETTER(flex_col, (),
                      (style.display = Display::Flex, style.direction = Direction::Column))
    WALKORA_UI_SETTER(flex_wrap, (), style.wrap = true)
    WALKORA_UI_SETTER(grow, (float v = 1), style.grow = v)
    WALKORA_UI_SETTER(shrink, (float v = 1), style.shrink = v)
    WALKORA_UI_SETTER(basis, (Length v), style.basis = v)
    // grow 1, shrink 1, basis 0
    WALKORA_UI_SETTER(flex_1, (), (style.grow = 1, style.shrink = 1, style.basis = px(0)))
    // grow 0, shrink 0, basis automatic
    WALKORA_UI_SETTER(flex_none, (), (style.grow = 0, style.shrink = 0, style.basis = automatic))

    // Sizes.
    WALKORA_UI_SETTER(w, (Length v), style.width = v)
    WALKORA_UI_SETTER(h, (Length v), style.height = v)
    WALKORA_UI_SETTER(size, (Length v), (style.width = v, style.height = v))
    WALKORA_UI_SETTER(size, (Length w_, Length h_), (style.width = w_, style.height = h_))
    WALKORA_UI_SETTER(w_full, (), style.width = pct(100))
    WALKORA_UI_SETTER(h_full, (), style.height = pct(100))
    WALKORA_UI_SETTER(size_full, (), (style.width = pct(100), style.height = pct(100)))
    WALKORA_UI_SETTER(min_w, (Length v), style.min_width = v)
    WALKORA_UI_SETTER(min_h, (Length v), style.min_height = v)
    WALKORA_UI_SETTER(max_w, (Length v), style.max_width = v)
    WALKORA_UI_SETTER(max_h, (Length v), style.max_height = v)

    // Spacing.
    WALKORA_UI_SETTER(gap, (Length v), (style.gap_x = v, style.gap_y = v))
    WALKORA_UI_SETTER(gap_x, (Length v), style.gap_x = v)
    WALKORA_UI_SETTER(gap_y, (Length v), style.gap_y = v)
    WALKORA_UI_SETTER(padding, (Length v), style.padding = {v, v, v, v})
    WALKORA_UI_SETTER(padding_x, (Length v), (style.padding.left = v, style.padding.right = v))
    WALKORA_UI_SETTER(padding_y, (Length v), (style.padding.top = v, style.padding.bottom = v))
    WALKORA_UI_SETTER(padding_top, (Length v), style.padding.top = v)
    WALKORA_UI_SETTER(padding_right, (Length v), style.padding.right = v)
    WALKORA_UI_SETTER(padding_bottom, (Length v), style.padding.bottom = v)
    WALKORA_UI_SETTER(padding_left, (Length v), style.padding.left = v)
    WALKORA_UI_SETTER(margin, (Length v), style.margin = {v, v, v, v})
    WALKORA_UI_SETTER(margin_x, (Length v), (style.margin.left = v, style.margin.right = v))
    WALKORA_UI_SETTER(margin_y, (Length v), (style.margin.top = v, style.margin.bottom = v))
    WALKORA_UI_SETTER(margin_top, (Length v), style.margin.top = v)
    WALKORA_UI_SETTER(margin_right, (Length v), style.margin.right = v)
    WALKORA_UI_SETTER(margin_bottom, (Length v), style.margin.bottom = v)
    WALKORA_UI_SETTER(margin_left, (Length v), style.margin.left = v)

    // Alignment.
    WALKORA_UI_SETTER(items, (Align v), style.align_items = v)
    WALKORA_UI_SETTER(items_start, (), style.align_items = Align::Start)
    WALKORA_UI_SETTER(items_center, (), style.align_items = Align::Center)
    WALKORA_UI_SETTER(items_end, (), style.align_items = Align::End)
    WALKORA_UI_SETTER(self_align, (Align v), style.align_self = v)
    WALKORA_UI_SETTER(justify, (Justify v), style.justify = v)
    WALKORA_UI_SETTER(justify_center, (), style.justify = Justify::Center)
    WALKORA_UI_SETTER(justify_end, (), style.justify = Justify::End)
    WALKORA_UI_SETTER(justify_between, (), style.justify = Justify::SpaceBetween)
    WALKORA_UI_SETTER(content, (Justify v), style.align_content = v)

    // Positioning.
    WALKORA_UI_SETTER(absolute, (), style.position = Position::Absolute)
    WALKORA_UI_SETTER(relative, (), style.position = Position::Relative)
    WALKORA_UI_SETTER(inset, (Length v), style.inset = {v, v, v, v})
    WALKORA_UI_SETTER(top, (Length v), style.inset.top = v)
    WALKORA_UI_SETTER(right, (Length v), style.inset.right = v)
    WALKORA_UI_SETTER(bottom, (Length v), style.inset.bottom = v)
    WALKORA_UI_SETTER(left, (Length v), style.inset.left = v)

    // Overflow. A hidden or scrolled box with corner radii clips its children to
    // its rounded shape.
    WALKORA_UI_SETTER(overflow_hidden, (),
                      (style.overflow_x = Overflow::Hidden, style.overflow_y = Overflow::Hidden))
    WALKORA_UI_SETTER(overflow_x_hidden, (), style.overflow_x = Overflow::Hidden)
    WALKORA_UI_SETTER(overflow_y_hidden, (), style.overflow_y = Overflow::Hidden)
    WALKORA_UI_SETTER(overflow_x_scroll, (), style.overflow_x = Overflow::Scroll)
    WALKORA_UI_SETTER(overflow_y_scroll, (), style.overflow_y = Overflow::Scroll)

    // Look.
    WALKORA_UI_SETTER(opacity, (float v), style.opacity = v)
    WALKORA_UI_SETTER(border, (float width), style.border = {width, width, width, width})
    WALKORA_UI_SETTER(border_top, (float width), style.border.top = width)
    WALKORA_UI_SETTER(border_right, (float width), style.border.right = width)
    WALKORA_UI_SETTER(border_bottom, (float width), style.border.bottom = width)
    WALKORA_UI_SETTER(border_left, (float width), style.border.left = width)
    WALKORA_UI_SETTER(border_color, (Rgba c), style.border_color = c)
    // 9999 px (or anything past half the shorter side) makes a fully round end.
    WALKORA_UI_SETTER(rounded, (Length r), style.radius = {r, r, r, r})
    WALKORA_UI_SETTER(rounded_corners, (Corners<Length> r), style.radius = r)
    WALKORA_UI_SETTER(bg, (Rgba c), style.background = c)
    WALKORA_UI_SETTER(bg, (LinearGradient g), style.background = std::move(g))
    WALKORA_UI_SETTER(cursor, (Cursor c), style.cursor = c)
    WALKORA_UI_SETTER(object_fit, (ObjectFit f), style.fit = f)

    // Text (inherited).
    WALKORA_UI_SETTER(text_color, (Rgba c), style.text.color = c)
    WALKORA_UI_SETTER(font_family, (std::string f), style.text.family = std::move(f))
    WALKORA_UI_SETTER(text_size, (Length v), style.text.size = v)
    WALKORA_UI_SETTER(font_weight, (int v), style.text.weight = v)
    WALKORA_UI_SETTER(line_height, (Length v), style.text.line_height = v)
    WALKORA_UI_SETTER(text_align, (TextAlign v), style.text.align = v)
    WALKORA_UI_SETTER(text_right, (), style.text.align = TextAlign::Right)
    WALKORA_UI_SETTER(whitespace_nowrap, (), style.text.wrap = false)
    WALKORA_UI_SETTER(whitespace_normal, (), style.text.wrap = true)
    WALKORA_UI_SETTER(line_clamp, (int lines), style.text.line_clamp = lines)
    // One line, cut with "…" where it does not fit.
    WALKORA_UI_SETTER(truncate, (), (style.text.wrap = false, style.text.truncate = true))

    // Behaviour kept by the window.
    WALKORA_UI_SETTER(record_bounds, (std::shared_ptr<BoundsCell> cell),
                      bounds_cell = std::move(cell))
    WALKORA_UI_SETTER(set_tooltip, (std::function<Element()> build), tooltip = std::move(build))
    WALKORA_UI_SETTER(window_drag_area, (), drag_area = true)
    WALKORA_UI_SETTER(pointer_transparent, (), click_through = true)
    WALKORA_UI_SETTER(keep_as_picture, (), kept_as_picture = true)
    WALKORA_UI_SETTER(scrolled_to, (Point offset), scroll_offset = offset)
    // Runs `frame` on this element's style on every frame of the animation;
    // the start is kept by `animation_id` across redraws, so the element
    // animates when it first appears, not on every redraw.
    WALKORA_UI_SETTER(with_animation,
                      (std::string animation_id, Animation timing,
                       std::function<void(Style&, float)> frame),
                      animation = std::make_shared<const AnimationSpec>(AnimationSpec{
                          std::move(animation_id), std::move(timing), std::move(frame)}))

    // Focus. An element tracks a view's handle, or is made focusable with a
    // handle the window keeps under its id. Tab settings given here win over
    // the handle's; a negative tab index leaves the element out of Tab.
    WALKORA_UI_BEHAVIOUR(track_focus, (FocusHandle handle))
    WALKORA_UI_BEHAVIOUR(focusable, ())
    WALKORA_UI_BEHAVIOUR(tab_stop, (bool stop))
    WALKORA_UI_BEHAVIOUR(tab_index, (int index))
    // Key bindings with this context apply while focus is inside the element.
    WALKORA_UI_BEHAVIOUR(key_context, (std::string context))

    // Looks kept by element id across redraws: while the pointer is over
    // the element, while the left button pressed on it is held, and while
    // it has focus reached by keyboard. Applied in that order.
    WALKORA_UI_BEHAVIOUR(hover, (std::function<void(Style&)> edit))
    WALKORA_UI_BEHAVIOUR(active, (std::function<void(Style&)> edit))
    WALKORA_UI_BEHAVIOUR(focus_visible, (std::function<void(Style&)> edit))

    // Keys and actions, for the focused element and its ancestors. "on_"
    // listeners run in the bubble phase, "capture_" ones in the capture phase.
    WALKORA_UI_BEHAVIOUR(on_key_down, (KeyListener listener))
    WALKORA_UI_BEHAVIOUR(capture_key_down, (KeyListener listener))
    WALKORA_UI_BEHAVIOUR(on_action, (std::string_view action_name, ActionListener listener))
    WALKORA_UI_BEHAVIOUR(capture_action, (std::string_view action_name, ActionListener listener))
    template <typename A>
    Element& on_action(std::function<void(const A&, EventContext&)> listener) & {
        return on_action(A::kName, typed_listener<A>(std::move(listener)));
    }
    template <typename A>
    Element&& on_action(std::function<void(const A&, EventContext&)> listener) && {
        return std::move(on_action(A::kName, typed_listener<A>(std::move(listener))));
    }
    template <typename A>
    Element& capture_action(std::function<void(const A&, EventContext&)> listener) & {
        return capture_action(A::kName, typed_listener<A>(std::move(listener)));
    }
    template <typename A>
    Element&& capture_action(std::function<void(const A&, EventContext&)> listener) && {
        return std::move(capture_action(A::kName, typed_listener<A>(std::move(listener))));
    }

    // Pointer. Down, up, move and wheel listeners run in the bubble phase
    // while the pointer is over the element; the "_out" ones run in the
    // capture phase while it is not (a release after a drag that left).
    WALKORA_UI_BEHAVIOUR(on_mouse_down,
                         (MouseButton button,
                          std::function<void(const MouseDownEvent&, EventContext&)> listener))
    WALKORA_UI_BEHAVIOUR(on_mouse_up,
                         (MouseButton button,
                          std::function<void(const MouseUpEvent&, EventContext&)> listener))
    WALKORA_UI_BEHAVIOUR(on_mouse_up_out,
                         (MouseButton button,
                          std::function<void(const MouseUpEvent&, EventContext&)> listener))
    WALKORA_UI_BEHAVIOUR(on_mouse_down_out,
                         (std::function<void(const MouseDownEvent&, EventContext&)> listener))
    WALKORA_UI_BEHAVIOUR(on_mouse_move,
                         (std::function<void(const MouseMoveEvent&, EventContext&)> listener))
    WALKORA_UI_BEHAVIOUR(on_scroll_wheel,
                         (std::function<void(const ScrollWheelEvent&, EventContext&)> listener))
    // Any mouse event in either phase.
    WALKORA_UI_BEHAVIOUR(on_mouse_event, (MouseListener listener))
    // A left press and release on this element (kept by id across redraws).
    WALKORA_UI_BEHAVIOUR(on_click, (ClickListener listener))

    // Scrolling: the position of an overflow-scroll container, and an anchor
    // inside one.
    WALKORA_UI_BEHAVIOUR(track_scroll, (ScrollHandle handle))
    WALKORA_UI_BEHAVIOUR(scroll_anchor, (ScrollAnchor anchor))

    // Text input reaches `handler` while `focus` is focused; its box is this
    // element's.
    WALKORA_UI_BEHAVIOUR(handle_input, (FocusHandle focus, std::shared_ptr<InputHandler> handler))

    // Accessibility.
    WALKORA_UI_BEHAVIOUR(role, (Role r))
    WALKORA_UI_BEHAVIOUR(accessible_label, (std::string label))
    WALKORA_UI_BEHAVIOUR(accessible_value, (std::string value))
    WALKORA_UI_BEHAVIOUR(accessible_placeholder, (std::string placeholder))
    WALKORA_UI_BEHAVIOUR(heading_level, (int level))
    WALKORA_UI_BEHAVIOUR(accessible_progress, (float percent))
    WALKORA_UI_BEHAVIOUR(accessible_disabled, (bool disabled))
    WALKORA_UI_BEHAVIOUR(accessible_read_only, (bool read_only))
    WALKORA_UI_BEHAVIOUR(accessible_checked, (bool checked))
    WALKORA_UI_BEHAVIOUR(accessible_selected, (bool selected))
    WALKORA_UI_BEHAVIOUR(live, (Live politeness))
    WALKORA_UI_BEHAVIOUR(on_accessible_press, (std::function<void(EventContext&)> press))
    WALKORA_UI_BEHAVIOUR(
        on_accessible_set_value,
        (std::function<void(const std::optional<std::string>&, EventContext&)> set_value))

    // The behaviour, for the input layer; copied first when shared.
    Handlers& behaviour();

    static Element make_text(std::string t) {
        Element e;
        e.kind = Kind::Text;
        e.text = std::move(t);
        return e;
    }

  private:
    template <typename A>
    static ActionListener typed_listener(std::function<void(const A&, EventContext&)> listener) {
        return [listener = std::move(listener)](const Action& action, EventContext& cx) {
            if (const auto* typed = dynamic_cast<const A*>(&action))
                listener(*typed, cx);
        };
    }
};

#undef WALKORA_UI_SETTER
#undef WALKORA_UI_BEHAVIOUR

// A container (display block; call flex_row()/flex_col() for flex).
inline Element div() {
    return Element{};
}
// A run of plain text; it is never interpreted as markup.
inline Element text(std::string t) {
    return Element::make_text(std::move(t));
}
// The one-character text of a code point (icon-font glyphs); empty when the
// code point is not a Unicode scalar value.
std::string glyph_text(char32_t code_point);
// An image stretched over its box (object_fit(ObjectFit::Contain) keeps its
// proportions).
Element image(ImageRef img);
// An SVG document drawn into its box with its proportions kept, centred
// (object_fit(ObjectFit::Fill) stretches it); the document is parsed once
// and cached by its text.
Element svg(std::string document);
// An element that paints itself (see CustomElement).
Element custom(std::shared_ptr<CustomElement> element);
// A box of the given style whose content `paint` draws.
Element canvas(std::function<void(const Rect& bounds, Canvas& canvas)> paint);
// A box whose content `paint` draws from `look` alone: a new render with an
// equal look (and the same box) is not painted again.
template <typename Look>
Element canvas(Look look, void (*paint)(const Look& look, const Rect& bounds, Canvas& canvas));
// A child view; it renders itself and can redraw without its parent.
Element view(std::shared_ptr<View> v);
// An overlay laid out after the rest of the tree (so `place` can read
// bounds recorded in the same layout) and drawn above it, at window
// coordinates, moved as needed to stay inside the window. `place` answering
// nothing hides it.
Element anchored(std::function<std::optional<AnchorPlacement>()> place, Element child);

// What a custom element sees of the tree around it.
struct ElementContext {
    const ResolvedTextStyle& text;
    float scale_factor = 1;
    float line_height = 0;  // the text style's line height in px (the font's own when unset)
};

// An element with its own layout request, prepaint and paint phases (the
// title-bar glyphs, the text field's line). The kit calls request_layout once
// per layout, then prepaint followed by paint for every paint pass that
// covers the element.
class CustomElement {
  public:
    virtual ~CustomElement() = default;
    // The element's box style (it has no children). The default keeps the
    // style set on the element.
    virtual void request_layout(Style& style, const ElementContext& cx);
    virtual void prepaint(const Rect& bounds, const ElementContext& cx);
    virtual void paint(const Rect& bounds, Canvas& canvas, const ElementContext& cx) = 0;
    // Whether this element, in the same box and text style, paints exactly
    // what `before` (the element it replaces in a new render) painted. The
    // default answers no, so a new element is always painted again.
    virtual bool paints_like(const CustomElement& before) const;
};

namespace detail {

template <typename Look>
class LookCanvas final : public CustomElement {
  public:
    using Paint = void (*)(const Look&, const Rect&, Canvas&);
    LookCanvas(Look look, Paint paint) : look_(std::move(look)), paint_(paint) {}
    void paint(const Rect& bounds, Canvas& canvas, const ElementContext&) override {
        paint_(look_, bounds, canvas);
    }
    bool paints_like(const CustomElement& before) const override {
        const auto* other = dynamic_cast<const LookCanvas*>(&before);
        return other != nullptr && other->paint_ == paint_ && other->look_ == look_;
    }

  private:
    Look look_;
    Paint paint_;
};

}  // namespace detail

template <typename Look>
Element canvas(Look look, void (*paint)(const Look& look, const Rect& bounds, Canvas& canvas)) {
    return custom(std::make_shared<detail::LookCanvas<Look>>(std::move(look), paint));
}

}  // namespace ui
