// The embedded resources: locale lookups with their fallbacks and
// placeholder substitution, colour strings, theme tokens with the palette
// fallback, the icon manifest, the provider logos, the fonts and the header
// picture.
#include "native-ui/resources/resources.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QString>
#include <QSvgRenderer>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native-ui/kit/text/text.hpp"
#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace resources_test {

using resources::LocalizedText;
using resources::Placeholder;
using Kind = resources::LocalizedText::Kind;

// ----- lookup -----

struct LookupCase {
    // Labels the case in SCOPED_TRACE, so a failure inside the shared loop says which row it came
    // from.
    const char* name;
    // True stands for a user whose language is English: the English table is then searched as the
    // chosen one and a null pointer is passed as the fallback. False searches the small Portuguese
    // table with English behind it.
    bool english_chosen;
    // A view into a string literal, so it stays valid for the whole test without a copy.
    std::string_view key;
    // Placeholder values applied to the text that is found. A missing key must come back without
    // them, even when the key itself contains a matching placeholder.
    std::vector<Placeholder> pairs;
    // Both the text and the kind are compared, because the same words could come from the chosen
    // table or from the fallback and only the kind tells them apart.
    LocalizedText expected;
};

// Pins the order of a lookup: the chosen table first, then English if a fallback is given, then
// the key itself. For example, "native.onlyEnglish" is absent from the chosen table, so the
// English text is taken, "{{name}}" becomes "Ana" and the kind is EnglishFallback. Substitution
// happens on found text only.
TEST(ResourcesLocalize, ChoosesTheTableThenEnglishThenTheKey) {
    // Three keys for three situations: one that only English has, one that both tables have, and
    // one that is present but empty in the other table.
    const resources::LocaleTable english = {
        {"native.onlyEnglish", "Only in English, {{name}}"},
        {"native.both", "English {{name}}"},
        {"native.empty", "English text"},
    };
    // "native.empty" is present here with no text. The lookup must stop at it and report
    // Translated with an empty string, since the test for a fallback is the absence of the key and
    // not the emptiness of its text.
    const resources::LocaleTable chosen = {
        {"native.both", "Portugu\xC3\xAAs {{name}}"},
        {"native.empty", ""},
    };
    const std::vector<Placeholder> name = {{"name", "Ana"}};
    const LookupCase cases[] = {
        {"translated", false, "native.both", name, {Kind::Translated, "Portugu\xC3\xAAs Ana"}},
        {"english fallback",
         false,
         "native.onlyEnglish",
         name,
         {Kind::EnglishFallback, "Only in English, Ana"}},
        {"missing keeps the key unsubstituted",
         false,
         "native.{{name}}",
         name,
         {Kind::MissingKey, "native.{{name}}"}},
        {"empty text counts as present", false, "native.empty", {}, {Kind::Translated, ""}},
        {"keys match byte for byte", false, "native.Both", {}, {Kind::MissingKey, "native.Both"}},
        {"no trimming", false, " native.both", {}, {Kind::MissingKey, " native.both"}},
        {"english has no fallback",
         true,
         "native.absent",
         name,
         {Kind::MissingKey, "native.absent"}},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The null fallback is what makes an absent key in English a MissingKey straight away.
        // With the other branch the same key would first be tried in the English table.
        const LocalizedText got = c.english_chosen
                                      ? resources::localize_in(english, nullptr, c.key, c.pairs)
                                      : resources::localize_in(chosen, &english, c.key, c.pairs);
        // The kind is checked apart from the text so that a failure shows which of the two
        // differs.
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.text, c.expected.text);
    }
}

// The two ways to read a result differ only for a missing key: found() gives nothing, so a caller
// can supply its own text, while for_view() puts the key in brackets so that the gap is visible on
// screen. An English fallback counts as found and is shown without any mark.
TEST(ResourcesLocalize, FoundTextAndWhatAViewShows) {
    const LocalizedText missing{Kind::MissingKey, "native.trayOpen"};
    EXPECT_EQ(missing.found(), std::nullopt);
    EXPECT_EQ(missing.for_view(), "[native.trayOpen]");
    const LocalizedText fallback{Kind::EnglishFallback, "Open"};
    // Optional views compare by content, so this holds wherever the text is stored.
    EXPECT_EQ(fallback.found(), std::optional<std::string_view>("Open"));
    EXPECT_EQ(fallback.for_view(), "Open");
}

TEST(ResourcesLocalize, EmbeddedTablesAnswerInEachLanguage) {
    // Comparing whole LocalizedText values also requires the kind to be Translated. A Portuguese
    // or Vietnamese entry that had gone missing would fail here through its kind as well as its
    // words.
    EXPECT_EQ(
        resources::localize(resources::Language::English, "native.trayOpen", {{"name", "Walkora"}}),
        (LocalizedText{Kind::Translated, "Open Walkora"}));
    EXPECT_EQ(resources::localize(resources::Language::Portuguese, "native.trayOpen",
                                  {{"name", "Walkora"}}),
              (LocalizedText{Kind::Translated, "Abrir Walkora"}));
    EXPECT_EQ(resources::localize(resources::Language::Vietnamese, "native.trayOpen",
                                  {{"name", "Walkora"}}),
              (LocalizedText{Kind::Translated, "M\xE1\xBB\x9F Walkora"}));
    // The key is in none of the tables, so the search runs through the English fallback too before
    // it ends in MissingKey with the bare key as text.
    EXPECT_EQ(resources::localize(resources::Language::Vietnamese, "native.noSuchKey"),
              (LocalizedText{Kind::MissingKey, "native.noSuchKey"}));
    // An unknown language index reads English.
    EXPECT_EQ(resources::localize(static_cast<resources::Language>(7), "desktop.dark").text,
              "Dark");
    // Line breaks survive the document.
    EXPECT_EQ(resources::localize(resources::Language::English, "onboarding.freeLine").text,
              "Free. No ads or paywall.\nMade and paid for by a gamer.");
}

TEST(ResourcesLocalize, FirstUseFromManyThreadsParsesOnce) {
    // Each test runs in a process of its own, so this is the tables' first use.
    std::vector<std::string> seen(8);
    // Eight threads over three languages, so each table is asked for by at least two threads at
    // about the same time.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run. The vector
        // is captured by reference, which needs no lock: its size is fixed beforehand and each
        // thread writes its own element.
        threads.emplace_back([&seen, i] {
            const auto language = static_cast<resources::Language>(i % 3);
            // Joins a locale text and a theme colour into one string, so the first use of the
            // theme is put under the same contention as that of the locale tables.
            seen[i] = resources::localize(language, "native.thisWeek").text +
                      std::to_string(resources::theme_color(1, "tint")->value);
        });
    }
    // Every thread must be joined before the results are read: the join is what makes their writes
    // visible here, and destroying a thread that is still joinable would end the process.
    for (std::thread& thread : threads) thread.join();
    // Threads that asked for the same language must agree: 3 and 6 are compared with 0, 4 and 7
    // with 1, and 5 with 2.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 3]);
    // The colour is written in decimal, so 0x00E5FFFF reads 15073279 and the whole string is "This
    // week15073279".
    EXPECT_EQ(seen[0], "This week" + std::to_string(0x00E5FFFFu));
    // Equal addresses show that both calls hand out the same table and not a newly built one.
    EXPECT_EQ(&resources::init_english_table(), &resources::init_english_table());
}

// ----- substitution -----

TEST(ResourcesSubstitute, PairsApplyInOrderWithoutRescanningTheirOwnValue) {
    // Text and expected result are views of literals; the pairs are a vector because their order
    // is part of what is tested.
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<Placeholder> pairs;
        std::string_view expected;
    };
    // Each pair makes one pass over the result of the pair before it. With a then b, "{{a}} and
    // {{b}}" becomes "[{{b}}] and {{b}}" and then "[x] and x". With b first it becomes "{{a}} and
    // x" and then "[{{b}}] and x", where the inserted placeholder stays. Within one pass the
    // search goes on after the inserted value, so a value that names its own placeholder cannot
    // loop.
    const Case cases[] = {
        {"every occurrence", "{{count}} of {{count}}", {{"count", "3"}}, "3 of 3"},
        {"a later pair sees an inserted placeholder",
         "{{a}} and {{b}}",
         {{"a", "[{{b}}]"}, {"b", "x"}},
         "[x] and x"},
        {"an earlier pair does not",
         "{{a}} and {{b}}",
         {{"b", "x"}, {"a", "[{{b}}]"}},
         "[{{b}}] and x"},
        {"a value naming its own placeholder is not rescanned",
         "{{a}}",
         {{"a", "{{a}}{{a}}"}},
         "{{a}}{{a}}"},
        {"a format suffix is not matched",
         "{{count, number}} steps",
         {{"count", "3"}},
         "{{count, number}} steps"},
        {"names are case-sensitive", "{{Count}}", {{"count", "3"}}, "{{Count}}"},
        {"spaces count in names", "{{ count }}", {{"count", "3"}}, "{{ count }}"},
        {"unnamed placeholders stay", "{{a}} {{b}}", {{"a", "1"}}, "1 {{b}}"},
        {"a pair whose placeholder is absent", "plain", {{"a", "1"}}, "plain"},
        {"no pairs", "{{a}}", {}, "{{a}}"},
        {"values are inserted as they are", "<{{v}}>", {{"v", "\"&<b>"}}, "<\"&<b>>"},
        {"adjacent matches do not overlap", "{{a}}{{a}}}}", {{"a", "x"}}, "xx}}"},
    };
    // An unmatched name is no error in either direction: placeholders without a pair stay in the
    // text, and pairs without a placeholder change nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resources::substitute_placeholders(c.text, c.pairs), c.expected);
    }
}

// ----- English fallback note -----

TEST(ResourcesFallbackNote, AnswersWhetherAPrefixedEnglishKeyIsMissing) {
    // The answer covers only keys that begin with one of these prefixes; the rest of the table is
    // ignored, as the last case below shows.
    const std::array<std::string_view, 2> prefixes = {"desktop.", "native."};
    // The embedded tables are expected to be complete for these prefixes. Adding an English key
    // under either of them without its translations turns one of the next two checks to true.
    EXPECT_FALSE(resources::english_fallback_needed(resources::Language::English, prefixes));
    EXPECT_FALSE(resources::english_fallback_needed(resources::Language::Portuguese, prefixes));
    EXPECT_FALSE(resources::english_fallback_needed(resources::Language::Vietnamese, prefixes));

    const resources::LocaleTable& english = resources::init_english_table();
    // A copy, so that erasing a key does not touch the shared embedded table that later calls
    // read.
    resources::LocaleTable vietnamese = resources::init_vietnamese_table();
    vietnamese.erase("native.trayQuit");
    // One absent key is enough for a yes, however many others are translated.
    EXPECT_TRUE(resources::english_fallback_needed_in(english, vietnamese, prefixes));
    // The counterpart with the same English table and a complete translation, which shows that the
    // yes above came from the erased key.
    EXPECT_FALSE(resources::english_fallback_needed_in(english, resources::init_portuguese_table(),
                                                       prefixes));
    // A missing key outside the prefixes does not count.
    vietnamese = resources::init_vietnamese_table();
    // The key is in the English table and now absent here, but it starts with neither "desktop."
    // nor "native.", so the answer must stay no.
    vietnamese.erase("regionNames.kr");
    EXPECT_FALSE(resources::english_fallback_needed_in(english, vietnamese, prefixes));
}

// ----- locale documents -----

TEST(ResourcesLocaleDocument, ReadsAFlatObjectOfStrings) {
    // Covers three rules in one document: a repeated key keeps its last value ("b" ends as
    // "last"), the JSON escape \n becomes a real line break, and line ends, tabs and spaces after
    // the closing brace are accepted.
    const auto table = resources::load_locale_table(
        "{\"b\": \"first\", \"a\": \"x\\ny\", \"b\": \"last\"}\r\n\t ");
    // The streamed error() is evaluated only when the assertion fails, which is the only time the
    // result holds an error to read.
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(*table, (resources::LocaleTable{{"a", "x\ny"}, {"b", "last"}}));

    // One message answers for every kind of refusal: no document, a top level that is not an
    // object, values that are not strings, trailing text, a trailing comma and a byte that is not
    // valid UTF-8. The form feed case is refused because JSON does not count that character as
    // whitespace.
    for (const char* bad :
         {"", "[]", "\"text\"", "{\"a\": 1}", "{\"a\": null}", "{\"a\": {\"b\": \"c\"}}",
          "{\"a\": \"b\"} x", "{\"a\": \"b\"}\f", "{\"a\": \"b\",}", "{\"a\": \"\xFF\"}"}) {
        SCOPED_TRACE(bad);
        const auto refused = resources::load_locale_table(bad);
        // Stops the test if a bad document was accepted, because error() may not be read from a
        // result that holds a value.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "generated native locale JSON must be valid");
    }
}

// ----- colour strings -----

TEST(ResourcesColor, ParsesHexAndRgbaStrings) {
    // An empty expected value means that the text must be refused; otherwise the number is the
    // colour as 0xRRGGBBAA.
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> expected;
    };
    // Six hex characters get the alpha FF, and eight carry their own. A leading plus takes up one
    // of those places, so "#+12345" reads as 012345. In the rgba form the alpha is limited to 0 to
    // 1, scaled by 255 and rounded: 0.6 gives 153 (0x99), 0.05 gives 12.75 and so 13 (0x0D), and
    // 0.5 gives 127.5 and so 128 (0x80). NaN gives 0. Spaces are allowed around the components but
    // not around the whole string.
    const Case cases[] = {
        {"#2a2a3e", 0x2A2A3EFF},
        {"#FFFFFF", 0xFFFFFFFF},
        {"#00000080", 0x00000080},
        {"#+12345", 0x012345FF},
        {"#+1234567", 0x01234567},
        {"#FFF", std::nullopt},
        {"#FFFFFFF", std::nullopt},
        {"#GGGGGG", std::nullopt},
        {"#-12345", std::nullopt},
        {"#++1234", std::nullopt},
        {"#12 345", std::nullopt},
        {" #FFFFFF", std::nullopt},
        {"#FFFFFF ", std::nullopt},
        {"rgba(0, 0, 0, 0.6)", 0x00000099},
        {"rgba(255, 255, 255, 0.06)", 0xFFFFFF0F},
        {"rgba(0, 0, 0, 0.05)", 0x0000000D},
        {"rgba(13, 15, 17, 0.1)", 0x0D0F111A},
        {"rgba(0, 0, 0, 0.5)", 0x00000080},
        {"rgba(0, 0, 0, 0.9)", 0x000000E6},
        {"rgba( 1 , 2 , 3 , 1 )", 0x010203FF},
        {"rgba(+1,002,3,1)", 0x010203FF},
        {"rgba(1,2,3,2)", 0x010203FF},
        {"rgba(1,2,3,-1)", 0x01020300},
        {"rgba(1,2,3,nan)", 0x01020300},
        {"rgba(1,2,3,NaN)", 0x01020300},
        {"rgba(1,2,3,inf)", 0x010203FF},
        {"rgba(1,2,3,-Infinity)", 0x01020300},
        {"rgba(1,2,3,.5)", 0x01020380},
        {"rgba(1,2,3,1.)", 0x010203FF},
        {"rgba(1,2,3,5e-1)", 0x01020380},
        {"rgba(1,2,3,+0.5E+0)", 0x01020380},
        {"rgba(1,2,3,1e99)", 0x010203FF},
        {"rgba(1,2,3,1e-99)", 0x01020300},
        {"rgba(256, 0, 0, 1)", std::nullopt},
        {"rgba(-1, 0, 0, 1)", std::nullopt},
        {"rgba(+, 0, 0, 1)", std::nullopt},
        {"rgba(, 0, 0, 1)", std::nullopt},
        {"rgba(1.0, 0, 0, 1)", std::nullopt},
        {"rgba(1,2,3,)", std::nullopt},
        {"rgba(1,2,3)", std::nullopt},
        {"rgba(1,2,3,4,5)", std::nullopt},
        {"rgba(1,2,3,0x1)", std::nullopt},
        {"rgba(1,2,3,1e)", std::nullopt},
        {"rgba(1,2,3,.)", std::nullopt},
        {"rgba(1,2,3,nan(1))", std::nullopt},
        {"rgba(1,2,3,1", std::nullopt},
        {"rgba (1,2,3,1)", std::nullopt},
        {"RGBA(1,2,3,1)", std::nullopt},
        {"rgb(1,2,3)", std::nullopt},
        {" rgba(1,2,3,1)", std::nullopt},
        {"rgba(1,2,3,1) ", std::nullopt},
        {"white", std::nullopt},
        {"", std::nullopt},
        {"rgba()", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<ui::Rgba> got = resources::parse_color(c.text);
        // Must come before the values are compared: it guarantees that the expected optional is
        // filled whenever the parsed one is, so both can be dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->value, *c.expected);
        }
    }
}

// The component reader by itself is stricter than the rgba form around it: "1 " is refused here,
// while "rgba( 1 , 2 , 3 , 1 )" is accepted.
TEST(ResourcesColor, ReadsOneDecimalComponent) {
    EXPECT_EQ(resources::parse_color_byte("0"), std::optional<std::uint8_t>(0));
    EXPECT_EQ(resources::parse_color_byte("+255"), std::optional<std::uint8_t>(255));
    // The limit is on the value and not on the number of digits, so leading zeros of any length
    // shown here do no harm.
    EXPECT_EQ(resources::parse_color_byte("000000000000000000007"), std::optional<std::uint8_t>(7));
    // A minus is refused even for zero. The number with twenty nines is too large for 64 bits and
    // must be refused as well, not wrapped round into the range of a byte.
    for (const char* bad : {"", "+", "-", "-0", "256", "99999999999999999999", "1 ", "++1", "a"})
        EXPECT_EQ(resources::parse_color_byte(bad), std::nullopt) << bad;
}

// ----- theme -----

std::optional<std::uint32_t> token(std::uint8_t dark, std::string_view name) {
    // Reduces the colour to its plain number so that the tests below can compare it with a hex
    // literal, while a token that is not found stays an empty optional.
    const auto color = resources::theme_color(dark, name);
    return color ? std::optional<std::uint32_t>(color->value) : std::nullopt;
}

// A name is looked up among the colours of the chosen theme and then in that theme's own palette.
// The two palettes differ both in values (primary500) and in which names they hold (accent600 is
// found for 0 but not for 1), and neither stands in for the other.
TEST(ResourcesTheme, LooksUpTokensThenThePalette) {
    EXPECT_EQ(token(1, "textDim"), 0x8E99A4FFu);
    EXPECT_EQ(token(0, "scrim"), 0x00000099u);
    EXPECT_EQ(token(0, "primary500"), 0x00BCD4FFu);
    EXPECT_EQ(token(1, "primary500"), 0x4DD0E1FFu);
    EXPECT_EQ(token(0, "accent600"), 0xE65100FFu);
    EXPECT_EQ(token(1, "accent600"), std::nullopt);
    EXPECT_EQ(token(1, "secondary600"), std::nullopt);
    // "palette" is a group of colours and not a colour, so asking for it by name finds nothing.
    EXPECT_EQ(token(0, "palette"), std::nullopt);
    EXPECT_EQ(token(0, "spacing"), std::nullopt);
    // Names are case-sensitive: "text" exists in both themes and "Text" does not.
    EXPECT_EQ(token(0, "Text"), std::nullopt);
    // Only 0 reads the light theme. The index 2 gives a different colour from the one that 0 gives
    // on the next line.
    EXPECT_EQ(token(2, "text"), 0xE9ECEFFFu);
    EXPECT_EQ(token(0, "text"), 0x1A1D21FFu);
    EXPECT_EQ(token(0, "surfaceOverlay"), 0x0000000Du);
    EXPECT_EQ(token(1, "surfaceOverlay"), 0xFFFFFF0Fu);
    // The last byte is the alpha: 0xE6 is 230, which is 0.9 of 255 rounded up.
    EXPECT_EQ(token(0, "overlay90"), 0x0D0F11E6u);
    // A fully transparent colour has the value zero and still counts as found, so callers must
    // test the optional and not the number.
    EXPECT_EQ(token(1, "transparent"), 0x00000000u);
}

TEST(ResourcesTheme, BothThemesHoldEveryToken) {
    // The size has to change with the list: one name too many does not compile, and one too few
    // leaves an empty name at the end that is then looked up like the others.
    constexpr std::array<std::string_view, 37> kTokens = {"background",
                                                          "backgroundDim",
                                                          "border",
                                                          "error",
                                                          "errorBackground",
                                                          "itemSlotBackground",
                                                          "itemSlotBorder",
                                                          "medalBronze",
                                                          "medalGold",
                                                          "medalSilver",
                                                          "miniBarBackground",
                                                          "onTint",
                                                          "onTintInk",
                                                          "riotRed",
                                                          "riotRedBright",
                                                          "riotRedPressed",
                                                          "scrim",
                                                          "separator",
                                                          "starLower",
                                                          "starLowerGlow",
                                                          "starThree",
                                                          "starThreeGlow",
                                                          "success",
                                                          "surfaceOverlay",
                                                          "tabBarBackground",
                                                          "text",
                                                          "textDim",
                                                          "timerBarBackground",
                                                          "tint",
                                                          "tintInactive",
                                                          "tintSecondary",
                                                          "tintSecondaryText",
                                                          "tintText",
                                                          "transparent",
                                                          "trendDown",
                                                          "trendUp",
                                                          "warning"};
    // The check runs in one direction: each listed name must resolve to a colour in both themes,
    // but a new token that is not listed here goes unnoticed.
    for (std::string_view name : kTokens) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(token(0, name).has_value());
        EXPECT_TRUE(token(1, name).has_value());
    }
}

// A name present among the colours settles the lookup even when its value is unusable. "odd" is
// the number 5 there, so the valid "#010203" under the same name in the palette must not be
// returned. "deep" is absent from the colours and so does reach the palette.
TEST(ResourcesTheme, ANonStringTokenDoesNotFallThroughToThePalette) {
    const auto theme = resources::load_theme(R"({
        "light": {"colors": {"odd": 5, "bad": "#12", "palette": {"odd": "#010203", "deep": "#0A0B0C"}}},
        "dark": {"colors": []}
    })");
    // Loading succeeds although the dark colours are an array: only broken JSON is refused at this
    // point, and wrongly typed parts show up later as tokens that are not found.
    ASSERT_TRUE(theme.has_value());
    EXPECT_EQ(resources::theme_color_in(**theme, 0, "odd"), std::nullopt);
    EXPECT_EQ(resources::theme_color_in(**theme, 0, "bad"), std::nullopt);
    EXPECT_EQ(resources::theme_color_in(**theme, 0, "deep"), ui::Rgba{0x0A0B0CFF});
    // The light palette holds "deep", but a lookup in the dark theme does not borrow it.
    EXPECT_EQ(resources::theme_color_in(**theme, 1, "deep"), std::nullopt);

    // A document cut off in the middle, so the parser itself fails before any theme content is
    // looked at.
    const auto broken = resources::load_theme("{\"light\": ");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "generated native theme JSON must be valid");
}

TEST(ResourcesTheme, InstallsTheKitsLookup) {
    // Has to run before the calls below: it connects the kit's own theme_color to the embedded
    // theme, and the expected colours come through that connection.
    resources::install_theme_lookup();
    EXPECT_EQ(ui::theme_color(true, "textDim"), ui::Rgba{0x8E99A4FF});
    EXPECT_EQ(ui::theme_color(false, "tint"), ui::Rgba{0x00BCD4FF});
    // Unlike the resources lookup, which returns an empty optional, the kit's lookup ends the
    // process on an unknown name. The death test runs the call in a child process and matches the
    // text against what that child writes to standard error.
    EXPECT_DEATH(ui::theme_color(false, "noSuchToken"),
                 "canonical theme token noSuchToken is missing");
}

// ----- navigation icons -----

TEST(ResourcesIcons, EmbeddedManifestMapsNamesToGlyphs) {
    EXPECT_EQ(resources::icon_glyph("account"), "\xEF\x92\xAA");  // U+F4AA
    EXPECT_EQ(resources::icon_glyph("now"), "\xEF\x93\xB6");      // U+F4F6
    // An unknown name gives an empty string and not an error, so a caller can tell a missing icon
    // only by testing for that.
    EXPECT_EQ(resources::icon_glyph("settings"), "");
    // Pins the size of the manifest; adding an icon means changing this number.
    EXPECT_EQ(resources::icon_map().size(), 2u);
}

TEST(ResourcesIcons, RefusesMalformedManifests) {
    struct Case {
        const char* document;
        const char* message;
    };
    // The three messages follow the order of the checks: the text must parse, then "icons" must be
    // an object, then each entry needs a usable codepoint. An absent "icons" gets the second
    // message, the same as one of the wrong type.
    const char* kInvalidJson = "generated navigation icon JSON must be valid";
    const char* kNotObject = "generated navigation icons must be an object";
    const char* kBadCodepoint = "generated navigation icon codepoint must be valid";
    // The number must be a JSON integer, so 62634.0 and "62634" are refused although 62634 is the
    // valid U+F4AA. 55296 is 0xD800, the first surrogate, and 1114112 is one past U+10FFFF.
    // 4294967296 is 2 to the power of 32, which would turn into 0 if it were cut to 32 bits before
    // the range check.
    const Case cases[] = {
        {"{", kInvalidJson},
        {"{} {}", kInvalidJson},
        {"[]", kNotObject},
        {"{}", kNotObject},
        {R"({"icons": []})", kNotObject},
        {R"({"icons": {"a": {"codepoint": -1}}})", kBadCodepoint},
        {R"({"icons": {"a": {"codepoint": 62634.0}}})", kBadCodepoint},
        {R"({"icons": {"a": {"codepoint": "62634"}}})", kBadCodepoint},
        {R"({"icons": {"a": {"codepoint": 55296}}})", kBadCodepoint},
        {R"({"icons": {"a": {"codepoint": 1114112}}})", kBadCodepoint},
        {R"({"icons": {"a": {"codepoint": 4294967296}}})", kBadCodepoint},
        {R"({"icons": {"a": {"name": "pulse"}}})", kBadCodepoint},
        {R"({"icons": {"a": 62634}})", kBadCodepoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const auto got = resources::load_icon_manifest(c.document);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.message);
    }
    // Both values must pass: 1114111 is U+10FFFF, the highest code point, and takes four bytes in
    // UTF-8, while 65 takes a single byte.
    const auto edge = resources::load_icon_manifest(
        R"({"icons": {"z": {"codepoint": 1114111}, "a": {"codepoint": 65}}})");
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(*edge, (resources::IconMap{{"a", "A"}, {"z", "\xF4\x8F\xBF\xBF"}}));
}

// ----- provider logos -----

TEST(ResourcesLogos, EmbeddedLogosAndStyles) {
    const resources::AuthProviderLogos& logos = resources::load_auth_provider_logos();
    EXPECT_EQ(logos.google_light, (resources::AuthProviderStyle{
                                      {0xFFFFFFFF}, {0xF8F9FAFF}, {0x3C4043FF}, {0xDADCE0FF}}));
    EXPECT_EQ(logos.google_dark, (resources::AuthProviderStyle{
                                     {0x1F1F20FF}, {0x2A2A2BFF}, {0xE3E3E3FF}, {0x5F6368FF}}));
    // Apple has no border: the background stands in.
    EXPECT_EQ(logos.apple_light, (resources::AuthProviderStyle{
                                     {0x000000FF}, {0x1A1A1AFF}, {0xFFFFFFFF}, {0x000000FF}}));
    EXPECT_EQ(logos.apple_dark, (resources::AuthProviderStyle{
                                    {0xFFFFFFFF}, {0xE8E8E8FF}, {0x000000FF}, {0xFFFFFFFF}}));
    // The reference avoids copying the SVG text; it is bound to strings inside the logos object,
    // which outlives the loop.
    struct Logo {
        const std::string& svg;
        int width, height;
    };
    // The Apple marks are narrower than they are tall, 72 by 80, while the other two are square.
    for (const Logo& logo : {Logo{logos.google, 80, 80}, Logo{logos.apple_black, 72, 80},
                             Logo{logos.apple_white, 72, 80}, Logo{logos.riot_white, 80, 80}}) {
        QSvgRenderer renderer(QByteArray::fromStdString(logo.svg));
        ASSERT_TRUE(renderer.isValid()) << logo.svg;
        EXPECT_EQ(renderer.defaultSize(), QSize(logo.width, logo.height));
        // The mark leaves ink in its box.
        QImage image(logo.width, logo.height, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so without this the count below could take leftover
        // memory for ink.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Ends painting before the pixels are read back.
        painter.end();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0;
        // Asks for ink on more than an eighth of the box, 800 of 6400 pixels for the square marks
        // and 720 of 5760 for the Apple ones, so a few stray pixels are not enough.
        EXPECT_GT(inked, logo.width * logo.height / 8);
    }
}

TEST(ResourcesLogos, RefusesMalformedDocuments) {
    // The smallest logo that is accepted: the parser wants SVG text that is not empty and does not
    // render it here.
    const std::string logo = R"({"svg": "<svg/>"})";
    // A fragment without the outer braces, so that the cases can put it alone or together with the
    // styles into one document.
    const std::string all_logos = R"("logos": {"google": )" + logo + R"(, "appleBlack": )" + logo +
                                  R"(, "appleWhite": )" + logo + R"(, "riotWhite": )" + logo + "}";
    // Leaves out "border" on purpose, which makes it both a valid style and the input for the
    // border fallback at the end.
    const std::string style = R"({"background": "#000000", "hover": "#111111", "text": "#ffffff"})";
    // Only the dark Google style can be replaced; the other three stay valid, so an error must
    // name google.dark.
    const auto styles = [&](const std::string& google_dark) {
        return R"("styles": {"google": {"light": )" + style + R"(, "dark": )" + google_dark +
               R"(}, "apple": {"light": )" + style + R"(, "dark": )" + style + "}}";
    };
    struct Case {
        std::string document;
        const char* message;
    };
    // The first fault found decides the message. Logos are checked before styles, as the document
    // with styles alone shows by complaining about the google logo. An absent or non-string SVG
    // and an empty one have different messages. The border may be left out, but if it is there it
    // must be a colour, so the number 3 is refused and not replaced by the background.
    const Case cases[] = {
        {"{", "generated auth provider JSON must be valid"},
        {"{" + styles(style) + "}", "generated auth provider logo google must include SVG"},
        {R"({"logos": {"google": {"svg": "<svg/>"}, "appleBlack": {"svg": 1}}})",
         "generated auth provider logo appleBlack must include SVG"},
        {R"({"logos": {"google": {"svg": ""}}})", "generated auth provider SVG must not be empty"},
        {"{" + all_logos + "}", "generated auth provider style google.light must be present"},
        {"{" + all_logos + "," + styles("{}") + "}",
         "generated auth provider style google.dark.background must be a color"},
        {"{" + all_logos + "," +
             styles(R"({"background": "#000000", "hover": "#111111", "text": "black"})") + "}",
         "generated auth provider style google.dark.text must be a color"},
        {"{" + all_logos + "," +
             styles(
                 R"({"background": "#000000", "hover": "#111111", "text": "#ffffff", "border": 3})") +
             "}",
         "generated auth provider style google.dark.border must be a color"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const auto got = resources::parse_auth_provider_logos(c.document);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.message);
    }
    const auto good =
        resources::parse_auth_provider_logos("{" + all_logos + "," + styles(style) + "}");
    ASSERT_TRUE(good.has_value()) << good.error();
    // The style has no border, so its background "#000000" is used with full alpha.
    EXPECT_EQ(good->google_dark.border, ui::Rgba{0x000000FF});
}

// ----- fonts and the header picture -----

class ResourcesFonts : public ::testing::Test {
  protected:
    // Runs once before the first test of this fixture. The Qt application has to exist first,
    // because the font database that takes the embedded fonts depends on it.
    static void SetUpTestSuite() {
        test_support::ensure_qt_app();
        ASSERT_TRUE(resources::register_embedded_fonts());
    }

    // Pixels with ink after drawing `text` in `font`.
    static int ink(const QFont& font, const QString& text) {
        // Large enough for the short texts used here at 28 pixels; anything past the edge is
        // clipped and not counted.
        QImage image(120, 60, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // The point is the start of the baseline and not the top left corner, so y = 44 leaves
        // room above for tall letters and 16 rows below for descenders.
        painter.drawText(QPointF(8, 44), text);
        painter.end();
        int inked = 0;
        // Counts every pixel that is not fully transparent, including the faint ones that
        // smoothing leaves at the edges of a glyph.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0;
        return inked;
    }
};

// The order matters to callers: the test of the icon font below takes the last entry to be
// Ionicons.
TEST_F(ResourcesFonts, EightFilesInRegistrationOrder) {
    const auto files = resources::embedded_fonts();
    ASSERT_EQ(files.size(), 8u);
    // Exact byte counts, so replacing or rebuilding a font file means updating its number here.
    const std::array<std::size_t, 8> sizes = {57676, 54856, 54912, 54820,
                                              55492, 55392, 55308, 389724};
    const std::array<const char*, 8> families = {"Bebas Neue", "Outfit", "Outfit", "Outfit",
                                                 "Outfit",     "Outfit", "Outfit", "Ionicons"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(files[i].size(), sizes[i]);
        // Reads the file directly, without the font database, so the family name is the one stored
        // in the file itself. fromRawData does not copy, so the embedded bytes must stay alive as
        // long as the font uses them.
        const QRawFont raw(QByteArray::fromRawData(reinterpret_cast<const char*>(files[i].data()),
                                                   static_cast<qsizetype>(files[i].size())),
                           20);
        ASSERT_TRUE(raw.isValid());
        EXPECT_EQ(raw.familyName(), families[i]);
    }
}

TEST_F(ResourcesFonts, FamiliesRegisterAndRenderTheirGlyphs) {
    for (const char* family : {"Bebas Neue", "Outfit", "Ionicons"}) {
        SCOPED_TRACE(family);
        // Views ask for fonts by family name, so registration must have made each name known to
        // the database.
        EXPECT_TRUE(QFontDatabase::families().contains(QString::fromUtf8(family)));
        QFont font(QString::fromUtf8(family));
        font.setPixelSize(28);
        // Qt replaces an unknown family silently. QFontInfo describes the font that was really
        // chosen, so a substitute would show up as another name.
        EXPECT_EQ(QFontInfo(font).family(), QString::fromUtf8(family));
    }
    // Six weights for the six Outfit files. Each must be matched exactly; if one were not
    // registered, Qt would pick a neighbouring weight and QFontInfo would report that one.
    for (int weight : {300, 400, 500, 600, 700, 800}) {
        SCOPED_TRACE(weight);
        QFont font(QStringLiteral("Outfit"));
        font.setPixelSize(28);
        font.setWeight(static_cast<QFont::Weight>(weight));
        EXPECT_EQ(QFontInfo(font).weight(), weight);
        EXPECT_GT(ink(font, QStringLiteral("Walk")), 0);
    }
    QFont bebas(QStringLiteral("Bebas Neue"));
    bebas.setPixelSize(28);
    EXPECT_GT(ink(bebas, QStringLiteral("WALKORA")), 0);
}

TEST_F(ResourcesFonts, IconFontHoldsTheGlyphsTheViewsDraw) {
    // Relies on Ionicons being registered last, as the order test above requires.
    const auto ionicons = resources::embedded_fonts().back();
    const QRawFont raw(QByteArray::fromRawData(reinterpret_cast<const char*>(ionicons.data()),
                                               static_cast<qsizetype>(ionicons.size())),
                       18);
    QFont font(QString::fromUtf8(resources::kIconFontFamily.data(),
                                 static_cast<qsizetype>(resources::kIconFontFamily.size())));
    font.setPixelSize(28);
    // Four code points from the private use area, where a character has a meaning only within this
    // font; the first two are also the "account" and "now" glyphs of the icon manifest.
    for (char32_t codepoint : {U'\uF4AA', U'\uF4F6', U'\uF232', U'\uF518'}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(codepoint));
        // Asks the font file itself. The drawing below alone would not prove this, since Qt can
        // draw a missing character from another font or as a box.
        EXPECT_TRUE(raw.supportsCharacter(static_cast<uint>(codepoint)));
        // Turns the code point into UTF-8; the result is dereferenced without a test because all
        // four values are valid code points.
        const std::string glyph = *resources::icon_codepoint(codepoint);
        EXPECT_GT(ink(font, QString::fromStdString(glyph)), 20);
        // Repeats the check through the kit's own text shaping, which takes a family name, a size
        // and a weight instead of a QFont.
        const ui::ShapedLine line = ui::shape_line(glyph, ui::Font{"Ionicons", 18, 400}, {});
        EXPECT_GT(line.width(), 0);
        // The length is counted in bytes of UTF-8 and not in characters: each of these glyphs is
        // one character and has the length 3.
        EXPECT_EQ(line.len(), glyph.size());
    }
}

TEST_F(ResourcesFonts, HeaderPictureIsA32By32RgbaPng) {
    const auto png = resources::app_icon_png();
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so a larger size makes the fixed offsets below valid to read.
    ASSERT_GT(png.size(), 33u);
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    EXPECT_EQ(bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8));
    // IHDR: 32 x 32, 8-bit, colour type 6 (RGBA); then exactly one IDAT.
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    // The width and the height are big-endian 32-bit numbers. The explicit length 8 is needed
    // because the text starts with zero bytes, where a plain literal would end at once.
    EXPECT_EQ(bytes.substr(16, 8), std::string_view("\0\0\0\x20\0\0\0\x20", 8));
    EXPECT_EQ(bytes[24], 8);
    EXPECT_EQ(bytes[25], 6);
    std::size_t data_chunks = 0;
    // The search goes on behind the four letters just found, so each occurrence is counted once.
    for (std::size_t at = bytes.find("IDAT"); at != std::string_view::npos;
         at = bytes.find("IDAT", at + 4))
        ++data_chunks;
    EXPECT_EQ(data_chunks, 1u);

    const auto icon = resources::load_app_icon();
    // Stops the test here on a failed decode, since the pointer is dereferenced in the lines that
    // follow.
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixel_size().width, 32);
    EXPECT_EQ(icon->pixel_size().height, 32);
    EXPECT_EQ(resources::load_app_icon(), icon);  // decoded once
    // Corners are transparent, the middle of the mark is opaque.
    EXPECT_EQ(qAlpha(icon->qimage().pixel(0, 0)), 0);
    // An alpha of 255 shows that the picture has solid content, which a fully transparent image of
    // the right size would not.
    EXPECT_EQ(qAlpha(icon->qimage().pixel(16, 4)), 255);
}

}  // namespace resources_test
}  // namespace
