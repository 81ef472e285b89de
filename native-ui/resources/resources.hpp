// The data the program carries inside itself and never reads from disk:
// the three locale tables (English, Portuguese (Brazil), Vietnamese), the
// theme, the navigation icon manifest, the sign-in provider logos with their
// button styles, the eight font files and the 32 x 32 header and tray
// picture. Every view, the tray menu and the host's status texts get their
// words through `localize`; every view gets its colours through
// `theme_color` (installed into the kit by `install_theme_lookup`).
//
// Each document is parsed once, on first use, and kept until the process
// ends. Malformed embedded data is a broken build: it stops the program with
// a fixed "generated ..." message. A missing locale key is no error: the
// lookup answers MissingKey and the caller shows a marker.
//
// Threads: the documents are immutable once made; their first use may come
// from several threads at once (the making runs exactly once, the others
// wait), after which every function here may run on any thread. The
// exceptions are the ones that touch the UI kit: `load_app_icon`,
// `register_embedded_fonts` and `install_theme_lookup` run on the UI thread.
// No locks are held across calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-core/base/result.hpp"
#include "native-ui/kit/tree/color.hpp"

namespace ui {
class Image;
}

namespace resources {

// The locale tables (`localize` and its kin) are declared in
// native-app/host/preferences/locale_tables.hpp: the host localizes its own sentences.

// ----- theme -----

// A parsed theme document, searched as a tree on every lookup.
struct Theme;

// Fails with "generated native theme JSON must be valid".
base::Result<std::shared_ptr<const Theme>> load_theme(std::string_view document);

// The embedded theme, parsed on first use.
const Theme& embedded_theme();

// `token` in the light (dark == 0) or dark (any other value) "colors", else
// in their "palette"; nothing when absent or not a colour string. A token
// in "colors" that is not a string does not fall through to the palette.
std::optional<ui::Rgba> theme_color(std::uint8_t dark, std::string_view token);
std::optional<ui::Rgba> theme_color_in(const Theme& theme, std::uint8_t dark,
                                       std::string_view token);

// Makes `ui::theme_color` answer from the embedded theme. UI thread.
void install_theme_lookup();

// "#RRGGBB", "#RRGGBBAA" or "rgba(r, g, b, a)" → 0xRRGGBBAA; nothing for
// anything else (no trimming, no colour names, no "rgb(").
std::optional<ui::Rgba> parse_color(std::string_view text);
// One decimal colour component 0..255: digits with one optional leading "+".
std::optional<std::uint8_t> parse_color_byte(std::string_view text);

// ----- navigation icons -----

// Icon name → the one-character glyph text of its code point in "Ionicons".
using IconMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kIconFontFamily = "Ionicons";

// The glyph text of a code point, or nothing when it is not a Unicode scalar
// value (above 0x10FFFF or a surrogate).
std::optional<std::string> icon_codepoint(std::uint64_t codepoint);

// Fails with "generated navigation icon JSON must be valid", "generated
// navigation icons must be an object" or "generated navigation icon codepoint
// must be valid".
base::Result<IconMap> load_icon_manifest(std::string_view document);

// The embedded manifest, parsed on first use.
const IconMap& icon_map();
// The glyph of an icon, or empty text when the manifest lacks it.
std::string_view icon_glyph(std::string_view name);

// ----- sign-in provider logos -----

struct AuthProviderStyle {
    ui::Rgba background;
    ui::Rgba hover;
    ui::Rgba text;
    ui::Rgba border;  // the background when the document gives none

    friend bool operator==(const AuthProviderStyle&, const AuthProviderStyle&) = default;
};

// The four logos as SVG documents (drawn with `ui::svg`), then the four
// button styles.
struct AuthProviderLogos {
    std::string google;
    std::string apple_black;
    std::string apple_white;
    std::string riot_white;
    AuthProviderStyle google_light;
    AuthProviderStyle google_dark;
    AuthProviderStyle apple_light;
    AuthProviderStyle apple_dark;
};

// Fails with "generated auth provider JSON must be valid", "generated auth
// provider logo <name> must include SVG", "generated auth provider SVG must
// not be empty", "generated auth provider style <provider>.<theme> must be
// present" or "generated auth provider style <provider>.<theme>.<field> must
// be a color".
base::Result<AuthProviderLogos> parse_auth_provider_logos(std::string_view document);

// The embedded logos, parsed on first use; shared and read-only.
const AuthProviderLogos& load_auth_provider_logos();

// ----- fonts and the header picture -----

// The eight embedded font files in registration order: Bebas Neue Regular,
// Outfit Light, Regular, Medium, SemiBold, Bold, ExtraBold, then Ionicons.
// The bytes live as long as the process.
std::span<const std::span<const std::uint8_t>> embedded_fonts();

// Hands the embedded fonts to the kit's text system (`ui::register_fonts`);
// false when the text system refused one. UI thread, once at start-up.
bool register_embedded_fonts();

// The 32 x 32 RGBA PNG of the window header and the tray.
std::span<const std::uint8_t> app_icon_png();

// The header picture decoded once. UI thread.
std::shared_ptr<const ui::Image> load_app_icon();

}  // namespace resources
