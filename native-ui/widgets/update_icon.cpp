/*
 * Turns an update status into a localized sentence and an SVG document assembled as text. Small
 * helpers format one SVG fragment each; update_icon_svg picks fragments by the alternative the
 * status holds and wraps them in a 24 × 24 document. Colours are looked up by theme name on each
 * call and nothing is cached, so a change of look needs a fresh call. The tooltip reads its source
 * again at each render and shows the same sentence.
 */
#include "native-ui/widgets/update_icon.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include "native-ui/kit/tree/color.hpp"

namespace update_icon {

namespace {

constexpr std::string_view kDownloadArrow = "M12 4v10.5M7.5 10 12 14.5 16.5 10M5 19.5h14";
constexpr std::string_view kRestartArrow = "M19.5 12a7.5 7.5 0 1 1-2.2-5.3M17 3.2l.3 3.5-3.5.3";
// Centred on (18, 18), like the pause bars below, to sit in the badge drawn there.
constexpr std::string_view kCheckMark = "M15.8 18.1l1.5 1.5 2.9-3";
constexpr std::string_view kPauseBars = "M16.8 16.2v3.6M19.2 16.2v3.6";
// The progress ring's circumference, 2π × 10.
constexpr double kRingLength = 62.831856;

// The type allows up to 255; a value above 100 would make the ring's dash offset negative.
unsigned capped(std::uint8_t percent) {
    return std::min<unsigned>(percent, 100);
}

// SVG takes alpha as a fraction, so the byte is divided by 255: 128 becomes 0.502.
std::string css(ui::Rgba c) {
    return fmt::format("rgba({},{},{},{:.3f})", c.r(), c.g(), c.b(),
                       static_cast<double>(c.a()) / 255.0);
}

std::string path(std::string_view d, const std::string& stroke, double width) {
    return fmt::format(
        R"(<path d="{}" fill="none" stroke="{}" stroke-width="{}" stroke-linecap="round" stroke-linejoin="round"/>)",
        d, stroke, width);
}

// The stroke straddles the circle's edge and adds 0.75 to the radius: at (18, 18) with radius 5
// the badge ends at 23.75, just inside the 24-unit box.
std::string badge(double cx, double cy, double r, const std::string& fill,
                  const std::string& stroke) {
    return fmt::format(
        R"(<circle cx="{}" cy="{}" r="{}" fill="{}" stroke="{}" stroke-width="1.5"/>)", cx, cy, r,
        fill, stroke);
}

// One dash as long as the whole circle is shifted back by the part still missing. At 25 percent
// the offset is 0.75 × 62.83 = 47.12, which leaves a quarter visible. SVG circles start at three
// o'clock, so the rotation by -90 degrees moves the start to the top.
std::string progress_ring(unsigned percent, bool dark) {
    const double offset = (1.0 - percent / 100.0) * kRingLength;
    std::string out =
        fmt::format(R"(<circle cx="12" cy="12" r="10" fill="none" stroke="{}" stroke-width="2"/>)",
                    css(ui::theme_color(dark, "border")));
    out += fmt::format(
        R"(<circle cx="12" cy="12" r="10" fill="none" stroke="{}" stroke-width="2" stroke-linecap="round" )"
        R"~(stroke-dasharray="{:.2f}" stroke-dashoffset="{:.2f}" transform="rotate(-90 12 12)"/>)~",
        css(ui::theme_color(dark, "tint")), kRingLength, offset);
    // Scales about the centre (12, 12) instead of the origin. The arrow's stroke of 3 shrinks with
    // it, to 1.65.
    out += R"~(<g transform="translate(12 12) scale(0.55) translate(-12 -12)">)~";
    out += path(kDownloadArrow, css(ui::theme_color(dark, "textDim")), 3);
    out += "</g>";
    return out;
}

}  // namespace

std::string update_action_label(const host::UpdateStatusView& status,
                                resources::Language language) {
    // The branches are chosen at compile time, so each alternative needs a `version` and those of
    // the last two branches also an `automatic`. The last branch takes whatever the first three do
    // not name.
    const auto text = std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            const std::array<resources::Placeholder, 1> version = {{{"version", s.version}}};
            if constexpr (std::is_same_v<T, host::UpdateAvailable>) {
                return resources::localize(language, "native.updateAvailableAction", version);
            } else if constexpr (std::is_same_v<T, host::UpdateDownloading>) {
                const std::string percent = std::to_string(capped(s.progress));
                const std::array<resources::Placeholder, 2> pairs = {
                    {{"version", s.version}, {"percent", percent}}};
                return resources::localize(language, "native.updateDownloadingAction", pairs);
            } else if constexpr (std::is_same_v<T, host::UpdateReady>) {
                return resources::localize(
                    language,
                    s.automatic ? "native.updateReadyAutomaticAction" : "native.updateReadyAction",
                    version);
            } else {
                return resources::localize(language,
                                           s.automatic ? "native.updateWaitingAutomaticAction"
                                                       : "native.updateWaitingAction",
                                           version);
            }
        },
        status);
    return text.for_view();
}

std::string update_icon_svg(const host::UpdateStatusView& status, bool dark) {
    const std::string accent = css(ui::theme_color(dark, dark ? "tint" : "text"));
    const std::string tint = css(ui::theme_color(dark, "tint"));
    const std::string background = css(ui::theme_color(dark, "background"));
    std::string content;
    if (const auto* download = std::get_if<host::UpdateDownloading>(&status)) {
        content = progress_ring(capped(download->progress), dark);
    } else if (std::holds_alternative<host::UpdateReady>(status)) {
        // The badge comes after the arrow because SVG paints in document order; its
        // background-coloured stroke cuts a gap between the two.
        content = path(kRestartArrow, accent, 2) + badge(18, 18, 5, tint, background) +
                  path(kCheckMark, css(ui::theme_color(dark, "onTintInk")), 1.6);
    } else if (std::holds_alternative<host::UpdateWaiting>(status)) {
        const std::string dim = css(ui::theme_color(dark, "textDim"));
        content = path(kRestartArrow, dim, 2) + badge(18, 18, 5, dim, background) +
                  path(kPauseBars, background, 1.5);
    } else {
        // What remains is the available update: a plain download arrow with a small dot at the top
        // right.
        content = path(kDownloadArrow, accent, 2) + badge(19, 5, 3.5, tint, background);
    }
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">{}</svg>)",
        content);
}

ui::Element render_update_button(const host::UpdateStatusView& status, bool dark) {
    return ui::svg(update_icon_svg(status, dark));
}

ui::Element UpdateTooltip::render(ui::RenderContext&) {
    // The locked pointer keeps the source alive until the end of this render; an expired source
    // and an absent status both give an empty element.
    const auto source = source_.lock();
    const auto status = source ? source->update_status() : std::nullopt;
    if (!status) {
        return ui::div();
    }
    const bool dark = source->dark();
    return ui::div()
        .font_family(".SystemUIFont")
        .text_size(ui::px(12))
        .padding_x(ui::rems(0.5f))
        .padding_y(ui::rems(0.25f))
        .rounded(ui::rems(0.375f))
        .border(1)
        .border_color(ui::theme_color(dark, "border"))
        .bg(ui::theme_color(dark, "backgroundDim"))
        .text_color(ui::theme_color(dark, "text"))
        .child(update_action_label(*status, source->language()));
}

}  // namespace update_icon
