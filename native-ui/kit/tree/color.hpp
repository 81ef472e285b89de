// Colours of the UI kit and the theme colour hook. Views name their colours
// by theme token; the resources module installs the lookup once at start-up
// (`set_theme_lookup`) and `theme_color` stops the program when a token is
// missing, since every token a view names is part of the embedded theme.
// UI thread only, apart from Rgba, which is a plain value.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ui {

// 0xRRGGBBAA; alpha 255 is opaque.
struct Rgba {
    std::uint32_t value = 0;

    constexpr std::uint8_t r() const { return static_cast<std::uint8_t>(value >> 24); }
    constexpr std::uint8_t g() const { return static_cast<std::uint8_t>(value >> 16); }
    constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(value >> 8); }
    constexpr std::uint8_t a() const { return static_cast<std::uint8_t>(value); }
    constexpr bool transparent() const { return a() == 0; }

    // The same colour with its alpha multiplied by `factor` (clamped to 0..1).
    Rgba alpha_scaled(float factor) const {
        const float f = factor < 0 ? 0.0f : (factor > 1 ? 1.0f : factor);
        const auto alpha = static_cast<std::uint32_t>(std::lround(static_cast<float>(a()) * f));
        return {(value & 0xFFFFFF00u) | alpha};
    }
    constexpr Rgba with_alpha(std::uint8_t alpha) const { return {(value & 0xFFFFFF00u) | alpha}; }
    friend constexpr bool operator==(Rgba, Rgba) = default;
};

inline constexpr Rgba rgba(std::uint32_t v) {
    return {v};
}
inline constexpr Rgba kTransparent{0};
inline constexpr Rgba kWhite{0xFFFFFFFFu};
inline constexpr Rgba kBlack{0x000000FFu};

// Answers a theme token for the light (dark = false) or dark palette, or
// nothing when the palette lacks it.
using ThemeLookup = std::function<std::optional<Rgba>(bool dark, std::string_view token)>;

// Installs the lookup that `theme_color` asks; returns the previous one.
ThemeLookup set_theme_lookup(ThemeLookup lookup);

// The token's colour in the palette the dark flag selects. A missing token
// (or no lookup installed) stops the program with
// "canonical theme token <token> is missing".
Rgba theme_color(bool dark, std::string_view token);

}  // namespace ui
