/*
 * Reads the documents, fonts and pictures embedded in the program and turns them into theme
 * colours, icon glyphs, sign-in logos with their styles, font bytes and the app icon.
 * embedded_file is the one way to the bytes. The parsers accept any text and report failure
 * through a Result or an empty optional, while the accessors for the embedded documents panic on
 * it. Those accessors parse on first use and keep the result in a function's static, so later
 * calls return the same object. install_theme_lookup connects the theme to the kit's colour
 * tokens.
 */
#include "native-ui/resources/resources.hpp"

#include <fmt/format.h>

#include <QByteArray>
#include <QResource>
#include <QString>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "native-core/base/panic.hpp"
#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/tree/element.hpp"
#include "native-ui/kit/tree/image.hpp"

// The documents are compiled into the library as Qt resources. A static
// library drops the resource object unless something refers to it, so the
// first access registers it explicitly (the macro must sit outside any
// namespace).
static void register_walkora_resources() {
    Q_INIT_RESOURCE(walkora_resources);
}

namespace resources {
namespace {

using nlohmann::json;

// ----- embedded files -----

// The bytes of an embedded file. Files stored uncompressed (fonts, the PNG)
// are borrowed straight from the program image; compressed documents are
// expanded once into storage that lives as long as the process.
std::span<const std::uint8_t> embedded_file(std::string_view name) {
    // Registration has to come before the first QResource lookup, which would otherwise find
    // nothing. call_once keeps that order when several threads arrive together.
    static std::once_flag registered;
    std::call_once(registered, register_walkora_resources);
    const QResource resource(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    if (!resource.isValid())
        base::panic(fmt::format("embedded resource {} is missing", name));
    // The pointer leads to the registered resource data and not into the local QResource, so the
    // span outlives this call.
    if (resource.compressionAlgorithm() == QResource::NoCompression) {
        return {reinterpret_cast<const std::uint8_t*>(resource.data()),
                static_cast<std::size_t>(resource.size())};
    }
    // A deque does not move its elements when one is added, so earlier spans stay valid. Each call
    // for a compressed file expands it again and adds an entry, so a caller should keep the result
    // in a static, as the accessors below do. The lock guards the list against calls from other
    // threads.
    static std::mutex kept_lock;
    static std::deque<QByteArray> kept;
    const std::lock_guard lock(kept_lock);
    const QByteArray& bytes = kept.emplace_back(resource.uncompressedData());
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

// The view has the lifetime of the bytes and no terminating zero, so it has to be used with its
// length.
std::string_view embedded_text(std::string_view name) {
    const auto bytes = embedded_file(name);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unwraps a parsed document or panics with the parser's message. The value moves to the heap and
// is not deleted, so the reference holds even while statics are destroyed at exit. Call it once
// per document, from the initializer of a static: every call allocates anew.
template <class T>
const T& expect_embedded(base::Result<T>&& parsed) {
    if (!parsed)
        base::panic(parsed.error());
    static_assert(!std::is_reference_v<T>);
    return *new T(std::move(*parsed));  // lives until the process ends
}

// nlohmann's DOM parse without exceptions: a discarded value on any syntax
// error, including trailing bytes other than JSON white space. A repeated
// member keeps its last value.
std::optional<json> parse_json(std::string_view document) {
    json value = json::parse(document.begin(), document.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// ----- colour strings -----

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An unsigned hexadecimal number that may start with one "+".
std::optional<std::uint32_t> parse_hex(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // Every character is checked first, so a second plus, a minus or a 0x prefix fails here.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // A value that needs more than 32 bits ends as a range error and gives nothing.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::string_view trim_white(std::string_view s) {
    constexpr std::string_view kWhite = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kWhite);
    // Text of white space alone has no first character to keep; without this return the
    // subtraction below would work on npos.
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

// Folds only A to Z, whatever the locale, which is enough for the ASCII words it is compared with.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A decimal floating-point number read as a 32-bit float: optional sign,
// digits with an optional fraction (at least one digit in all), optional
// exponent; or "inf", "infinity", "nan" in any case.
std::optional<float> parse_float32(std::string_view s) {
    // Checks the form by hand, then lets from_chars compute the value. The sign is taken off first
    // because from_chars accepts no plus, and it is put back at the end; a second sign fails for
    // want of a digit.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return negative ? -INFINITY : INFINITY;
    if (equals_ignoring_case(s, "nan"))
        return NAN;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass and "." alone
    // does not.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    // Kept for the range error below, where from_chars does not say whether the number was too
    // large or too small.
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative_exponent = s[i++] == '-';
        // An exponent needs at least one digit of its own: "1e" and "1e+" are refused.
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start)
            return std::nullopt;
    }
    // Anything left over, such as a unit or an inner space, refuses the whole text.
    if (i != s.size())
        return std::nullopt;
    float value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars leaves value untouched on a range error, so a result has to be chosen here: 1e99
    // becomes infinity and 1e-99 becomes zero.
    if (error == std::errc::result_out_of_range) {
        // Too large becomes infinity, too small becomes zero, as a correctly
        // rounding reader would give.
        value = negative_exponent ? 0.0f : INFINITY;
    } else if (error != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::uint8_t alpha_byte(float alpha) {
    // NaN would pass through the clamp and has no defined rounding, so it is made fully
    // transparent. Infinity needs no such case, as it clamps to 1.
    if (std::isnan(alpha))
        return 0;
    const float clamped = std::clamp(alpha, 0.0f, 1.0f);
    // In 32-bit float on purpose: 0.1 gives 26 and 0.9 gives 230.
    const float scaled = clamped * 255.0f;
    // lround takes halves away from zero: 0.5 gives 127.5 and so 128.
    return static_cast<std::uint8_t>(std::lround(scaled));
}

// ----- the embedded documents -----

}  // namespace

// Holds the document as parsed. load_theme checks the syntax alone; whether the expected members
// exist is found out at each lookup in theme_color_in.
struct Theme {
    json document;
};

// ----- theme -----

base::Result<std::shared_ptr<const Theme>> load_theme(std::string_view document) {
    std::optional<json> parsed = parse_json(document);
    if (!parsed)
        return base::fail("generated native theme JSON must be valid");
    return std::make_shared<const Theme>(Theme{std::move(*parsed)});
}

const Theme& embedded_theme() {
    static const std::shared_ptr<const Theme>& theme =
        expect_embedded(load_theme(embedded_text(":/walkora/theme.json")));
    return *theme;
}

// Walks from the side ("dark" for any non-zero value) to its "colors" and then to the token. A
// member that is missing or of the wrong type gives no colour and is not an error.
std::optional<ui::Rgba> theme_color_in(const Theme& theme, std::uint8_t dark,
                                       std::string_view token) {
    const json& document = theme.document;
    if (!document.is_object())
        return std::nullopt;
    const auto side = document.find(dark != 0 ? "dark" : "light");
    if (side == document.end() || !side->is_object())
        return std::nullopt;
    const auto colors = side->find("colors");
    if (colors == side->end() || !colors->is_object())
        return std::nullopt;
    const json* found = nullptr;
    // A token directly under "colors" wins over one in the palette. The palette is not tried once
    // the name is found, even if the value there turns out not to be a colour.
    if (const auto it = colors->find(token); it != colors->end()) {
        found = &*it;
    } else if (const auto palette = colors->find("palette");
               palette != colors->end() && palette->is_object()) {
        if (const auto shade = palette->find(token); shade != palette->end())
            found = &*shade;
    }
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return parse_color(found->get_ref<const std::string&>());
}

std::optional<ui::Rgba> theme_color(std::uint8_t dark, std::string_view token) {
    return theme_color_in(embedded_theme(), dark, token);
}

// The lookup captures nothing and loads the embedded theme when the first token is asked for, so
// installing it costs no parsing.
void install_theme_lookup() {
    ui::set_theme_lookup(
        [](bool dark, std::string_view token) { return theme_color(dark ? 1 : 0, token); });
}

// Reads a decimal number from 0 to 255 with an optional plus. Leading zeros are allowed, so "007"
// gives 7.
std::optional<std::uint8_t> parse_color_byte(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so the value stays at 2559 or below (255 * 10 + 9) and a long
        // row of digits cannot overflow. "256" passes as 2 and 25 and fails at the third digit.
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Accepts "#" with six or eight hexadecimal digits, or "rgba(" with four parts and a closing
// bracket. The match is exact: white space is allowed around the parts but not outside the
// brackets, and "RGBA(" is refused.
std::optional<ui::Rgba> parse_color(std::string_view text) {
    if (text.starts_with('#')) {
        if (text.size() != 7 && text.size() != 9)
            return std::nullopt;
        const std::optional<std::uint32_t> value = parse_hex(text.substr(1));
        if (!value)
            return std::nullopt;
        // Rgba holds red in the top byte and alpha in the lowest. Six digits are shifted up and
        // made opaque, so #102030 becomes 0x102030FF; eight digits are already in that order.
        return text.size() == 7 ? ui::Rgba{(*value << 8) | 0xFFu} : ui::Rgba{*value};
    }
    constexpr std::string_view kOpen = "rgba(";
    if (!text.starts_with(kOpen) || text.size() < kOpen.size() + 1 || !text.ends_with(')'))
        return std::nullopt;
    // The size test above leaves room for both the opening and the closing bracket, so this length
    // cannot wrap below zero.
    std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    // Cuts at the commas. A fifth part returns before it is stored, so the array cannot overrun,
    // and three parts fail at the count after the loop. An empty part gets through here and is
    // refused by its number parser.
    while (true) {
        const std::size_t comma = inner.find(',');
        if (count == parts.size())
            return std::nullopt;
        // For the last part comma is npos, and substr then takes all that is left.
        parts[count++] = trim_white(inner.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        inner.remove_prefix(comma + 1);
    }
    if (count != parts.size())
        return std::nullopt;
    const auto red = parse_color_byte(parts[0]);
    const auto green = parse_color_byte(parts[1]);
    const auto blue = parse_color_byte(parts[2]);
    const auto alpha = parse_float32(parts[3]);
    if (!red || !green || !blue || !alpha)
        return std::nullopt;
    // The bytes are widened before the shift, as red moved up by 24 could overflow an int.
    // "rgba(16, 32, 48, 0.5)" gives 0x10203080.
    return ui::Rgba{(std::uint32_t{*red} << 24) | (std::uint32_t{*green} << 16) |
                    (std::uint32_t{*blue} << 8) | alpha_byte(*alpha)};
}

// ----- navigation icons -----

std::optional<std::string> icon_codepoint(std::uint64_t codepoint) {
    // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form. The
    // wide parameter lets the test run before the value is narrowed to char32_t.
    if (codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF))
        return std::nullopt;
    return ui::glyph_text(static_cast<char32_t>(codepoint));
}

// Builds the map from icon name to glyph text. One bad entry fails the whole manifest, so a caller
// gets a complete map or an error.
base::Result<IconMap> load_icon_manifest(std::string_view document) {
    const std::optional<json> parsed = parse_json(document);
    if (!parsed)
        return base::fail("generated navigation icon JSON must be valid");
    // For a document that is not an object this is a mere filler: the next test checks is_object
    // first and returns before the iterator is used.
    const auto icons = parsed->is_object() ? parsed->find("icons") : parsed->end();
    if (!parsed->is_object() || icons == parsed->end() || !icons->is_object())
        return base::fail("generated navigation icons must be an object");
    IconMap map;
    for (const auto& [name, icon] : icons->items()) {
        std::optional<std::string> glyph;
        if (icon.is_object()) {
            const auto codepoint = icon.find("codepoint");
            // is_number_unsigned refuses negative numbers and anything written with a fraction,
            // even 12.0. icon_codepoint then narrows the range to real characters.
            if (codepoint != icon.end() && codepoint->is_number_unsigned() &&
                codepoint->get<std::uint64_t>() < (std::uint64_t{1} << 32))
                glyph = icon_codepoint(codepoint->get<std::uint64_t>());
        }
        if (!glyph)
            return base::fail("generated navigation icon codepoint must be valid");
        map.emplace(name, std::move(*glyph));
    }
    return map;
}

const IconMap& icon_map() {
    static const IconMap& map =
        expect_embedded(load_icon_manifest(embedded_text(":/walkora/navigation-icons.json")));
    return map;
}

// An unknown name gives an empty view. Otherwise the view points into the map, which is kept until
// the process ends.
std::string_view icon_glyph(std::string_view name) {
    const IconMap& map = icon_map();
    const auto it = map.find(name);
    return it == map.end() ? std::string_view() : std::string_view(it->second);
}

// ----- sign-in provider logos -----

namespace {

// Follows "logos", the name and "svg", testing the type at each step. All gaps share one message
// that names the logo; an SVG that is present but empty has its own.
base::Result<std::string> auth_provider_svg(const json& document, std::string_view name) {
    const auto missing = [&] {
        return base::fail(fmt::format("generated auth provider logo {} must include SVG", name));
    };
    if (!document.is_object())
        return missing();
    const auto logos = document.find("logos");
    if (logos == document.end() || !logos->is_object())
        return missing();
    const auto logo = logos->find(name);
    if (logo == logos->end() || !logo->is_object())
        return missing();
    const auto svg = logo->find("svg");
    if (svg == logo->end() || !svg->is_string())
        return missing();
    if (svg->get_ref<const std::string&>().empty())
        return base::fail("generated auth provider SVG must not be empty");
    return svg->get<std::string>();
}

// Reads the colours for one provider in one theme. Background, hover and text are required, and
// the border may be left out.
base::Result<AuthProviderStyle> auth_provider_style(const json& document, std::string_view provider,
                                                    std::string_view theme) {
    const auto absent = [&] {
        return base::fail(
            fmt::format("generated auth provider style {}.{} must be present", provider, theme));
    };
    if (!document.is_object())
        return absent();
    const auto styles = document.find("styles");
    if (styles == document.end() || !styles->is_object())
        return absent();
    const auto by_provider = styles->find(provider);
    if (by_provider == styles->end() || !by_provider->is_object())
        return absent();
    const auto style = by_provider->find(theme);
    if (style == by_provider->end() || !style->is_object())
        return absent();

    // Has three outcomes: an absent member succeeds with an empty optional, a member that is not a
    // readable colour fails, and the rest give the colour. This lets the caller decide whether
    // absence matters.
    const auto field = [&](std::string_view name) -> base::Result<std::optional<ui::Rgba>> {
        const auto it = style->find(name);
        if (it == style->end())
            return std::optional<ui::Rgba>();
        std::optional<ui::Rgba> color;
        if (it->is_string())
            color = parse_color(it->get_ref<const std::string&>());
        if (!color) {
            return base::fail(fmt::format("generated auth provider style {}.{}.{} must be a color",
                                          provider, theme, name));
        }
        return color;
    };
    AuthProviderStyle out;
    // Pairs each member name with the field it fills, so the loop writes straight into out.
    for (const auto& [name, slot] :
         {std::pair{"background", &out.background}, std::pair{"hover", &out.hover},
          std::pair{"text", &out.text}}) {
        auto color = field(name);
        if (!color)
            return base::fail(std::move(color.error()));
        // The read succeeded but the member is absent, which for these three is an error too.
        if (!*color) {
            return base::fail(fmt::format("generated auth provider style {}.{}.{} must be a color",
                                          provider, theme, name));
        }
        *slot = **color;
    }
    auto border = field("border");
    if (!border)
        return base::fail(std::move(border.error()));
    // Without a border of its own the style takes the background colour, so the border does not
    // stand out.
    out.border = border->value_or(out.background);
    return out;
}

}  // namespace

// Fills all logos and styles or returns the first error, so a half-filled set does not leave this
// function.
base::Result<AuthProviderLogos> parse_auth_provider_logos(std::string_view document) {
    const std::optional<json> parsed = parse_json(document);
    if (!parsed)
        return base::fail("generated auth provider JSON must be valid");
    AuthProviderLogos logos;
    // A further logo needs a row here and a member to hold it; its name has to match the key under
    // "logos".
    for (const auto& [name, slot] :
         {std::pair{"google", &logos.google}, std::pair{"appleBlack", &logos.apple_black},
          std::pair{"appleWhite", &logos.apple_white}, std::pair{"riotWhite", &logos.riot_white}}) {
        auto svg = auth_provider_svg(*parsed, name);
        if (!svg)
            return base::fail(std::move(svg.error()));
        *slot = std::move(*svg);
    }
    // Styles are read for google and apple only, in both themes; the riot logo comes with its SVG
    // alone.
    for (const auto& [provider, theme, slot] : {std::tuple{"google", "light", &logos.google_light},
                                                std::tuple{"google", "dark", &logos.google_dark},
                                                std::tuple{"apple", "light", &logos.apple_light},
                                                std::tuple{"apple", "dark", &logos.apple_dark}}) {
        auto style = auth_provider_style(*parsed, provider, theme);
        if (!style)
            return base::fail(std::move(style.error()));
        *slot = *style;
    }
    return logos;
}

const AuthProviderLogos& load_auth_provider_logos() {
    static const AuthProviderLogos& logos = expect_embedded(
        parse_auth_provider_logos(embedded_text(":/walkora/auth-provider-logos.json")));
    return logos;
}

// ----- fonts and the header picture -----

std::span<const std::span<const std::uint8_t>> embedded_fonts() {
    // The spans are collected once, in the order of the names, and point at bytes that
    // embedded_file keeps available. Adding a font means raising the size in all three array types
    // here.
    static const std::array<std::span<const std::uint8_t>, 8> files = [] {
        constexpr std::array<std::string_view, 8> kNames = {
            ":/walkora/fonts/BebasNeue_400Regular.ttf", ":/walkora/fonts/Outfit_300Light.ttf",
            ":/walkora/fonts/Outfit_400Regular.ttf",    ":/walkora/fonts/Outfit_500Medium.ttf",
            ":/walkora/fonts/Outfit_600SemiBold.ttf",   ":/walkora/fonts/Outfit_700Bold.ttf",
            ":/walkora/fonts/Outfit_800ExtraBold.ttf",  ":/walkora/fonts/Ionicons.ttf",
        };
        std::array<std::span<const std::uint8_t>, 8> out;
        for (std::size_t i = 0; i < kNames.size(); ++i) out[i] = embedded_file(kNames[i]);
        return out;
    }();
    return files;
}

bool register_embedded_fonts() {
    return ui::register_fonts(embedded_fonts());
}

std::span<const std::uint8_t> app_icon_png() {
    static const std::span<const std::uint8_t> png = embedded_file(":/walkora/app-icon.png");
    return png;
}

std::shared_ptr<const ui::Image> load_app_icon() {
    // Decoded on the first call; later callers share the same image, which is const for that
    // reason.
    static const std::shared_ptr<const ui::Image> icon = [] {
        auto decoded = ui::decode_image(app_icon_png());
        if (!decoded)
            base::panic("generated app icon PNG must be valid");
        return std::move(*decoded);
    }();
    return icon;
}

}  // namespace resources
