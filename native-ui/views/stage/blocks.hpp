// The small pieces the overview stage is built from: the card, the section
// header, the caption and the retry button; the staggered enter animation
// of its sections; and the texts every row formats (durations, grouped
// counts, short dates).
//
// Pure functions of their arguments, apart from the animation, whose start
// the kit keeps by animation id (a section animates when it first appears,
// not on every redraw), and the retry button, which sends a command. The
// formatting helpers run for every visible row on every frame and allocate
// only their result. UI thread (the texts: any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace native_ui {
class NativeUi;
}

namespace stage {

// The text of `key` in `language`, else in English, else the key in
// square brackets.
std::string localized(resources::Language language, std::string_view key,
                      std::initializer_list<resources::Placeholder> pairs = {});

// ----- building blocks -----

// A rounded, bordered panel on the dimmed background (72 % opacity).
ui::Element render_card(bool dark);
// The title, and the detail right-aligned on one truncated line.
ui::Element render_section_header(std::string title, std::optional<std::string> detail, bool dark);
// A dimmed 12 px line under a header.
ui::Element render_caption(std::string text, bool dark);
// A row holding the "Retry" button `id`, which asks the host to reload
// (a refresh the user requested); its accessible label names the section.
ui::Element render_retry_button(const native_ui::NativeUi& view, std::string id,
                                std::string_view section_title);

// ----- enter animation -----

// Each section slides up 10 px and fades in over 300 ms, starting
// `index` x 50 ms after the stage first shows.
inline constexpr std::chrono::milliseconds kEnterLength{300};
inline constexpr std::chrono::milliseconds kEnterStagger{50};
inline constexpr float kEnterRise = 10;  // px

struct EnterTiming {
    std::chrono::milliseconds delay{0};  // index x 50 ms
    std::chrono::milliseconds total{0};  // 300 ms + delay: the kit's animation length
};
EnterTiming enter_timing(int index);

// The look of one frame at the kit's linear progress `t` (0..1 of the
// total length): quartic ease-out of the section's own 300 ms.
struct EnterFrame {
    float opacity = 1;
    float offset = 0;  // px below the resting place
};
EnterFrame enter_frame(EnterTiming timing, float t);
// Applies `enter_frame` to a relatively positioned element's style.
void enter_animation_frame(ui::Style& style, EnterTiming timing, float t);

// `element` with its enter animation under `animation_id`; unchanged (no
// animation, in place, fully opaque) while reduced motion is on.
ui::Element with_enter_animation(ui::Element element, std::string animation_id, int index,
                                 bool reduced_motion);

// ----- texts -----

// "12 min", "1 h", "1 h 30 min" in `language`.
std::string format_duration(std::uint32_t minutes, resources::Language language);
// The count's digits in groups of three, joined by U+202F (narrow no-break
// space), the same in every language: "1 234 567".
std::string format_count(std::uint64_t count);
// A "year-month-day" date as "month/day" in English and "day/month" in the
// other languages, the parts copied as they are; a text without exactly two
// '-' comes back unchanged.
std::string parse_date_parts(std::string_view date, resources::Language language);

}  // namespace stage
