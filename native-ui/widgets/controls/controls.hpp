// The main window's shared controls: buttons in three variants with their
// hover, pressed and keyboard-focus looks, the button that sends a command,
// text blocks (body text, status messages, field labels, section headings)
// and containers (section card, settings row, separator rule, status dot).
//
// Each builder is a pure function of its arguments and the theme: colours
// come from the palette the dark flag picks (a token the theme lacks stops
// the program), and the caller may style the result further before placing
// it. Disabled buttons are dimmed as one picture, leave the Tab order and
// get no hover, pressed or focus look and no handlers. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native-app/host/ui_command.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/widgets/controls/commands.hpp"

namespace native_ui {

enum class ButtonVariant : std::uint8_t { Primary = 0, Secondary = 1, Quiet = 2 };
enum class StatusKind : std::uint8_t { Information = 0, Error = 1 };

// The accent: "tint" of the dark palette in the dark theme; "text" (or
// "textDim") of the light palette in the light one.
ui::Rgba tint_or_text(bool dark);
ui::Rgba tint_or_text_dim(bool dark);

// What a button looks like under the pointer and while held.
void button_hover_style(ui::Style& style, ButtonVariant variant, bool dark);
void button_active_style(ui::Style& style, ButtonVariant variant, bool dark);

// A 2 px border while the element has focus reached by keyboard, in the
// accent, the dimmed accent or the text colour.
ui::Element focus_ring(ui::Element element, bool dark);
ui::Element focus_ring_dim(ui::Element element, bool dark);
ui::Element focus_ring_text(ui::Element element, bool dark);

// A 32 px button labelled `label` for assistive technology, without
// children; `focus_index` is its tab index (−1 while disabled).
ui::Element button(std::string_view id, const std::string& label, ButtonVariant variant,
                   bool disabled, int focus_index, bool dark);
// A button whose only child is its label.
ui::Element text_button(std::string_view id, std::string label, ButtonVariant variant,
                        bool disabled, int focus_index, bool dark);
// A text button that sends `command` through `callback` on a click, Enter,
// Space or an accessibility press; disabled, it sends nothing.
ui::Element row_command_button(std::string id, std::string label, const CommandCallback& callback,
                               host::UiCommand command, ButtonVariant variant, bool disabled,
                               int focus_index, bool dark);

ui::Element body_text(std::string text, bool dark);
// A message row: the kind's glyph ("i" or "!") and the wrapping text,
// announced politely as a status or assertively as an alert.
ui::Element status_text(std::string_view id, std::string text, StatusKind kind, bool dark);
// Ids "field-label-" and "section-heading-" followed by the text.
ui::Element field_label(std::string text, bool dark);
ui::Element section_heading(std::string text);
// A label and a control on one row; the control wraps below when both do
// not fit.
ui::Element settings_row(std::string label, ui::Element control);
ui::Element card(bool dark);
ui::Element separator(bool dark);
// An 8 px round dot in the colour of `token`.
ui::Element pill(std::string_view token, bool dark);

}  // namespace native_ui
