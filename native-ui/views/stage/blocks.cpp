/*
 * Supplies the shared parts of the stage: styled containers, a retry button, the enter animation
 * and short text formats. The animation runs in steps: enter_timing turns a section's index into a
 * delay and a total length, with_enter_animation hands that total to the kit, and for each frame
 * the kit's progress goes through enter_frame into the element's style. The text helpers take
 * plain values and return new strings, so they can be used without any element.
 */
#include "native-ui/views/stage/blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "native-ui/kit/accessibility/accessibility.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace stage {

namespace {
constexpr int kRetryFocusIndex = 15;
}  // namespace

std::string localized(resources::Language language, std::string_view key,
                      std::initializer_list<resources::Placeholder> pairs) {
    return resources::localize(language, key, pairs).for_view();
}

// Element trees read best laid out as trees.
// clang-format off
ui::Element render_card(bool dark) {
    return ui::div().padding(ui::px(20)).rounded(ui::px(18)).border(1)
        .border_color(ui::theme_color(dark, "separator"))
        .bg(ui::theme_color(dark, "backgroundDim").alpha_scaled(0.72f));
}

ui::Element render_section_header(std::string title, std::optional<std::string> detail, bool dark) {
    // The title keeps its full width while the detail takes what is left. The zero minimum width
    // is what lets a long detail shrink and be cut off instead of pushing the title aside.
    ui::Element header = ui::div().flex_row().items_center().gap(ui::rems(0.75f))
        .child(ui::div().flex_none().text_size(ui::px(13)).font_weight(600)
            .child(std::move(title)));
    if (detail) {
        header.child(ui::div().flex_1().min_w(ui::px(0)).truncate().text_right()
            .text_size(ui::px(11)).text_color(ui::theme_color(dark, "textDim"))
            .child(std::move(*detail)));
    }
    return header;
}

ui::Element render_caption(std::string text, bool dark) {
    return ui::div().margin_top(ui::rems(0.75f)).text_size(ui::px(12)).line_height(ui::px(18))
        .text_color(ui::theme_color(dark, "textDim")).child(std::move(text));
}
// clang-format on

ui::Element render_retry_button(const native_ui::NativeUi& view, std::string id,
                                std::string_view section_title) {
    const resources::Language language = view.language();
    std::string label = localized(language, "native.retryLoading");
    // Built before `label` is moved into the button. The section title sets several retry buttons
    // apart for a screen reader, since their visible text is the same.
    std::string accessible = fmt::format("{}: {}", label, section_title);
    ui::Element button =
        native_ui::text_button(id, std::move(label), native_ui::ButtonVariant::Secondary, false,
                               kRetryFocusIndex, view.field_dark())
            .accessible_label(std::move(accessible));
    // 1: the user asked; the root view's automatic reload sends 0.
    return ui::div()
        .flex_row()
        .margin_top(ui::rems(0.75f))
        .child(native_ui::on_click_send(std::move(button), view.on_command(),
                                        host::UiCommand::Refresh{true}, false));
}

EnterTiming enter_timing(int index) {
    // A negative index counts as 0, so the delay cannot be negative. Index 3 gives a delay of 150
    // ms and a total of 450 ms.
    const std::chrono::milliseconds delay = std::max(index, 0) * kEnterStagger;
    return {delay, kEnterLength + delay};
}

// Converts progress over the whole length back into the section's own 300 ms. For index 2 (delay
// 100, total 400) and t = 0.5, elapsed is 200 - 100 = 100 ms, p is 1/3 and eased is 1 - (2/3)^4,
// about 0.80, so the section is 80 % opaque and about 2 px low.
EnterFrame enter_frame(EnterTiming timing, float t) {
    const float elapsed =
        t * static_cast<float>(timing.total.count()) - static_cast<float>(timing.delay.count());
    // The clamp holds the start pose during the delay, when elapsed is negative: opacity 0 and 10
    // px low. It also keeps rounding at the end from running past the resting place.
    const float p = std::clamp(elapsed / static_cast<float>(kEnterLength.count()), 0.0f, 1.0f);
    const float rest = 1 - p;
    const float eased = 1 - rest * rest * rest * rest;
    return {eased, (1 - eased) * kEnterRise};
}

void enter_animation_frame(ui::Style& style, EnterTiming timing, float t) {
    const EnterFrame frame = enter_frame(timing, t);
    style.opacity = frame.opacity;
    style.inset.top = ui::px(frame.offset);
}

ui::Element with_enter_animation(ui::Element element, std::string animation_id, int index,
                                 bool reduced_motion) {
    if (reduced_motion)
        return element;
    const EnterTiming timing = enter_timing(index);
    // The frames move the element through its top inset, which shifts it from its normal place
    // only when it is positioned relatively; its neighbours stay where they are.
    return std::move(element).relative().with_animation(
        std::move(animation_id), ui::Animation{timing.total, false, {}},
        [timing](ui::Style& style, float t) { enter_animation_frame(style, timing, t); });
}

std::string format_duration(std::uint32_t minutes, resources::Language language) {
    const std::string hours = std::to_string(minutes / 60);
    const std::string rest = std::to_string(minutes % 60);
    const std::array<resources::Placeholder, 2> pairs{{{"hours", hours}, {"minutes", rest}}};
    // The order of the tests matters: 0 is also a multiple of 60, but the first test catches it,
    // so it reads as minutes and not as hours. 59 uses the minutes text, 60 the hours text and 90
    // both parts, 1 and 30.
    const std::string_view key = minutes < 60        ? "native.durationMinutes"
                                 : minutes % 60 == 0 ? "native.durationHours"
                                                     : "native.durationHoursMinutes";
    return resources::localize(language, key, std::span<const resources::Placeholder>(pairs))
        .for_view();
}

std::string format_count(std::uint64_t count) {
    static constexpr std::string_view kNarrowSpace = "\xE2\x80\xAF";
    const std::string digits = std::to_string(count);
    std::string out;
    // Room for one three-byte separator per three digits, so the loop does not reallocate. 1234567
    // needs 7 + 2 * 3 = 13 bytes, exactly what is reserved; 123456 reserves 12 and uses 9.
    out.reserve(digits.size() + digits.size() / 3 * kNarrowSpace.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left = digits.size() - i;
        // A separator goes in front of a digit when a multiple of three digits is left, for
        // 1234567 before the 2 and the 5. The test on i keeps 123456 from starting with one.
        if (i > 0 && left % 3 == 0)
            out += kNarrowSpace;
        out += digits[i];
    }
    return out;
}

std::string parse_date_parts(std::string_view date, resources::Language language) {
    const std::size_t first = date.find('-');
    // A missing first dash is passed on as npos, so the single test below covers texts with no
    // dash and with one.
    const std::size_t second = first == std::string_view::npos ? first : date.find('-', first + 1);
    if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos)
        return std::string(date);
    // For "Y-04-09" the dashes are at 1 and 4, so month is "04" and day "09". The result is
    // "09/04" in Portuguese and Vietnamese and "04/09" otherwise. Nothing checks that the parts
    // are numbers.
    const std::string_view month = date.substr(first + 1, second - first - 1);
    const std::string_view day = date.substr(second + 1);
    if (language == resources::Language::Portuguese || language == resources::Language::Vietnamese)
        return fmt::format("{}/{}", day, month);
    return fmt::format("{}/{}", month, day);
}

}  // namespace stage
