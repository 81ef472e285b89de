// The main window's own caption: the three window controls (minimize,
// maximize or restore, close), the drag area of screens without the regular
// header, and the caption filter that gives back the window menu on a
// right-click in the drag area and forgets a half-finished hover or press
// on the controls whenever the window loses the mouse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/window.hpp"
#include "native-ui/resources/resources.hpp"

namespace titlebar {

enum class ControlKind : std::uint8_t { Minimize = 0, Maximize = 1, Close = 2 };

// The counter the caption filter advances whenever a press on a control
// must be abandoned; the controls compare it with what they last saw.
using ResetCounter = std::atomic<std::uint64_t>;

struct ControlColors {
    ui::Rgba glyph;
    ui::Rgba glyph_active;  // while hovered or pressed
    ui::Rgba rest;
    ui::Rgba hover;
    ui::Rgba pressed;
};
ControlColors window_control_colors(ControlKind kind, bool dark, bool window_active);

// The controls' hover and press, held by the root view.
struct ControlState {
    std::optional<ControlKind> hovered;
    std::optional<ControlKind> pressed;
    std::uint64_t press_count = 0;  // the reset counter at the press
    std::uint64_t seen = 0;         // the reset counter this state belongs to

    friend bool operator==(const ControlState&, const ControlState&) = default;
};

// One step of the control rules: whether the state changed (redraw) and
// whether a release completed a click.
struct StepResult {
    bool changed = false;
    bool clicked = false;
};
StepResult press_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                bool primary, bool over);
StepResult hover_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                bool primary, bool over);
StepResult release_window_control(ControlState& state, std::uint64_t counter, ControlKind kind,
                                  bool primary, bool over, bool window_active);

// The glyph of a control in its 10 × 10 px box, snapped to device pixels.
struct GlyphShape {
    float stroke = 1;
    std::vector<ui::Rect> filled;                        // minimize
    std::vector<ui::Rect> outlined;                      // maximize, restore
    std::vector<std::pair<ui::Point, ui::Point>> lines;  // close
};
GlyphShape control_glyph(ControlKind kind, bool maximized, ui::Rect box, float scale_factor);

// What the controls need of the root view (the view is a virtual base: the
// root view owns the selectors too).
class TitleBarOwner : public virtual ui::View {
  public:
    virtual ControlState& control_state() = 0;
    virtual std::uint64_t reset_count() const = 0;
    virtual bool dark() const = 0;
    virtual resources::Language language() const = 0;
};

// The row of the three controls, full height.
ui::Element render_window_controls(TitleBarOwner& owner, ui::Window& window);
ui::Element render_window_control(TitleBarOwner& owner, ControlKind kind, ui::Window& window);
// The 44 px bar of screens without the header: the drag element, then the controls.
ui::Element render_drag_area(TitleBarOwner& owner, std::string outer_id, std::string drag_id,
                             ui::Window& window);

// The caption filter's own data: the shared counter and how many button
// releases are being handled now (a grab ended by the window's own release
// does not reset the controls).
struct FilterData {
    std::shared_ptr<ResetCounter> counter;
    std::uint32_t button_up_depth = 0;
};

enum class Classified : std::uint8_t {
    Pass,           // nothing to do
    Reset,          // the controls are reset, then the message passes
    ButtonUp,       // a release: the depth was raised
    ShowWindowMenu  // the window menu at the message's point
};
// Classifies one caption message; advances the counter or the depth where
// the rules say so.
Classified classify_message(FilterData& data, const ui::WindowMessage& message);

// The six words of the window menu in `language`.
ui::WindowMenuLabels window_menu_labels(resources::Language language);

// Installs the caption filter on `window`; answers whether it was taken.
// The window menu speaks the language `language` answers when it opens.
bool install_window_subclass(ui::Window& window, std::shared_ptr<ResetCounter> counter,
                             std::function<resources::Language()> language);

}  // namespace titlebar
