// The two dropdown selectors of the settings page, theme and language: the
// trigger buttons and the option rows of the open list. The root view owns
// which selector is open, the highlighted row, the keys and the floating
// list; this module draws and reports presses to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/view_state.hpp"
#include "native-ui/kit/input/events.hpp"
#include "native-ui/kit/input/focus.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/view.hpp"

namespace selector {

enum class SelectorKind : std::uint8_t { Theme = 0, Language = 1 };

// The choices in the order of their option rows.
inline constexpr std::array<host::Theme, 3> kThemeOptions{host::Theme::System, host::Theme::Light,
                                                          host::Theme::Dark};
inline constexpr std::array<resources::Language, 3> kLanguageOptions{
    resources::Language::English, resources::Language::Portuguese, resources::Language::Vietnamese};

// The option row of a choice (the first row for a choice not listed).
template <class Choice, std::size_t N>
constexpr std::uint8_t option_row(const std::array<Choice, N>& options, Choice choice) {
    for (std::size_t row = 0; row < N; ++row) {
        if (options[row] == choice)
            return static_cast<std::uint8_t>(row);
    }
    return 0;
}

// "Theme" or "Language", as the option rows' ids spell it.
std::string_view kind_name(SelectorKind kind);
// "theme-selector" or "language-selector".
std::string_view trigger_id(SelectorKind kind);
// 70 for the theme trigger, 73 for the language trigger.
int trigger_tab_index(SelectorKind kind);

// The chevron of the triggers in the icon font (U+F232).
inline constexpr char32_t kChevronCodePoint = 0xF232;

// What the root view keeps for the selectors for its whole life.
struct SelectorState {
    static SelectorState create();

    ui::FocusHandle& trigger_focus(SelectorKind kind) {
        return kind == SelectorKind::Theme ? theme_focus : language_focus;
    }
    std::shared_ptr<ui::BoundsCell>& trigger_bounds(SelectorKind kind) {
        return kind == SelectorKind::Theme ? theme_bounds : language_bounds;
    }

    ui::FocusHandle theme_focus;
    ui::FocusHandle language_focus;
    ui::FocusHandle list_focus;  // the open option list; not a tab stop
    // The triggers' boxes as last laid out, in window coordinates: the open
    // list goes below its trigger, and a press inside them is the trigger's.
    std::shared_ptr<ui::BoundsCell> theme_bounds;
    std::shared_ptr<ui::BoundsCell> language_bounds;
};

struct SelectorOption {
    std::string label;
    bool selected = false;
};

// The root view's side: its state and what it does with presses and keys.
// The view is a virtual base: the root view owns the title bar too.
class SelectorOwner : public virtual ui::View {
  public:
    virtual SelectorState& selector_state() = 0;
    virtual bool dark() const = 0;
    // The selector whose list is open, if any.
    virtual std::optional<SelectorKind> open_kind() const = 0;
    // Opens the selector at its current choice, or closes it when open.
    // The event's context moves the focus.
    virtual void toggle_selector(SelectorKind kind, ui::EventContext& cx) = 0;
    virtual void selector_key_down(SelectorKind kind, const ui::KeyDownEvent& event,
                                   ui::EventContext& cx) = 0;
    virtual void choose_selector_option(SelectorKind kind, std::size_t index,
                                        ui::EventContext& cx) = 0;
};

// The trigger of one selector: the selected option's label (empty when
// none is selected) and the chevron, at least 128 px wide.
ui::Element render_selectors(SelectorOwner& owner, SelectorKind kind, std::string accessible_label,
                             std::span<const SelectorOption> options);

// One row of the open list, "selector-Theme-0" and the like.
ui::Element render_options(SelectorOwner& owner, SelectorKind kind, std::size_t index,
                           const SelectorOption& option, bool highlighted, bool dark);

}  // namespace selector
