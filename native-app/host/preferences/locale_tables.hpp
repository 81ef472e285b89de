// The three locale tables (English, Portuguese (Brazil), Vietnamese) that
// the program carries inside itself, and the lookup every text goes through.
// They sit below the UI because the host localizes its own sentences in each
// snapshot it hands to the window; the views reach them through
// native-ui/resources/resources.hpp, whose module they belong to.
//
// Each table is parsed once, on first use, and kept until the process ends;
// a malformed embedded table is a broken build and stops the program with
// "generated native locale JSON must be valid". A missing key is no error:
// the lookup answers MissingKey and the caller shows a marker.
//
// Threads: any; the first use may come from several threads at once (the
// parsing runs exactly once, the others wait).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/language.hpp"
#include "native-core/base/result.hpp"

namespace resources {

// ----- locale tables -----

// Key → text, ordered by the bytes of the key.
using LocaleTable = std::map<std::string, std::string, std::less<>>;

// One "{{name}}" placeholder and the text that replaces it.
struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// The result of a lookup: exactly one of three kinds, each carrying one text.
struct LocalizedText {
    enum class Kind : std::uint8_t {
        Translated,       // the chosen language has the key; its text, substituted
        EnglishFallback,  // only English has it; the English text, substituted
        MissingKey,       // no table has it; the key itself, unchanged
    };
    Kind kind = Kind::MissingKey;
    std::string text;

    // The carried text, or nothing for MissingKey.
    std::optional<std::string_view> found() const;
    // What a view shows: the found text, or the key in square brackets.
    std::string for_view() const;

    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// The text of `key` in `language`, else in English, else the key marked as
// missing, with the placeholder pairs applied in order.
LocalizedText localize(Language language, std::string_view key,
                       std::span<const Placeholder> pairs = {});
LocalizedText localize(Language language, std::string_view key,
                       std::initializer_list<Placeholder> pairs);

// The lookup over given tables; `english` is the fallback table, or null when
// the chosen table is the English one.
LocalizedText localize_in(const LocaleTable& chosen, const LocaleTable* english,
                          std::string_view key, std::span<const Placeholder> pairs);

// For each pair in order, replaces every "{{name}}" of the current text by
// the value, scanning from the left; an inserted value is not scanned again
// for the same pair, but a later pair sees it. Placeholders no pair names
// stay as written.
std::string substitute_placeholders(std::string_view text, std::span<const Placeholder> pairs);

// Whether the chosen language lacks any English key that begins with one of
// `prefixes` (always no for English).
bool english_fallback_needed(Language language, std::span<const std::string_view> prefixes);
bool english_fallback_needed_in(const LocaleTable& english, const LocaleTable& chosen,
                                std::span<const std::string_view> prefixes);

// The embedded tables, each parsed on first use.
const LocaleTable& init_english_table();
const LocaleTable& init_portuguese_table();
const LocaleTable& init_vietnamese_table();

// A locale document: one JSON object whose members are all strings, followed
// by nothing but JSON white space. A repeated key keeps its last text.
// Fails with "generated native locale JSON must be valid".
base::Result<LocaleTable> load_locale_table(std::string_view document);

}  // namespace resources
