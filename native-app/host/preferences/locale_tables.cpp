/*
 * Parses the embedded locale documents into key-to-text maps and answers lookups from them.
 * `localize` picks the table of the language, falls back to English, and passes the text it finds
 * through `substitute_placeholders`. The tables are built on first use and then shared by
 * reference, without a lock around lookups because they are not changed afterwards. The `_in`
 * variants take their tables as arguments, so the same rules work on tables other than the
 * embedded ones.
 */
#include "native-app/host/preferences/locale_tables.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "native-core/base/panic.hpp"

namespace resources {
// The documents as the build embedded them (locale_documents.cpp, made
// from native-ui/resources/locales/ by embed_locales.cmake).
std::string_view embedded_english_document();
std::string_view embedded_portuguese_document();
std::string_view embedded_vietnamese_document();

namespace {

using nlohmann::json;

// The table is allocated and deliberately not freed, so references to it stay valid even while
// static objects are destroyed at exit.
const LocaleTable& keep(base::Result<LocaleTable>&& parsed) {
    if (!parsed)
        base::panic(parsed.error());
    return *new LocaleTable(std::move(*parsed));  // lives until the process ends
}

const LocaleTable& table_for(Language language) {
    switch (language) {
        case Language::Portuguese:
            return init_portuguese_table();
        case Language::Vietnamese:
            return init_vietnamese_table();
        default:
            return init_english_table();
    }
}

// This must agree with the default branch of `table_for`: a value that is neither Portuguese nor
// Vietnamese gets the English table, so it has no other table to fall back to.
bool is_english(Language language) {
    return language != Language::Portuguese && language != Language::Vietnamese;
}

}  // namespace

// ----- locale tables -----

std::optional<std::string_view> LocalizedText::found() const {
    if (kind == Kind::MissingKey)
        return std::nullopt;
    return text;
}

std::string LocalizedText::for_view() const {
    if (kind == Kind::MissingKey)
        return "[" + text + "]";
    return text;
}

// Each pair makes one pass over the result of the pair before it. For "{{a}} and {{a}}" with a =
// x, the hits are at 0 and 10: the pass copies nothing, then x, then " and ", then x, giving "x
// and x". Had the value been "{{b}}", a later pair named b would replace it.
std::string substitute_placeholders(std::string_view text, std::span<const Placeholder> pairs) {
    std::string current(text);
    std::string next;
    std::string pattern;
    for (const Placeholder& pair : pairs) {
        pattern.assign("{{").append(pair.name).append("}}");
        std::size_t hit = current.find(pattern);
        if (hit == std::string::npos)
            continue;
        next.clear();
        std::size_t from = 0;
        while (hit != std::string::npos) {
            next.append(current, from, hit - from).append(pair.value);
            // The search resumes behind the placeholder in the old text, so inserted values are
            // not rescanned in this pass. The pattern has at least its four braces, so the loop
            // advances even for an empty name.
            from = hit + pattern.size();
            hit = current.find(pattern, from);
        }
        next.append(current, from, std::string::npos);
        current.swap(next);
    }
    return current;
}

LocalizedText localize_in(const LocaleTable& chosen, const LocaleTable* english,
                          std::string_view key, std::span<const Placeholder> pairs) {
    if (const auto it = chosen.find(key); it != chosen.end())
        return {LocalizedText::Kind::Translated, substitute_placeholders(it->second, pairs)};
    if (english != nullptr) {
        if (const auto it = english->find(key); it != english->end())
            return {LocalizedText::Kind::EnglishFallback,
                    substitute_placeholders(it->second, pairs)};
    }
    // The key is returned without substitution, so that `for_view` can show exactly which key is
    // lacking.
    return {LocalizedText::Kind::MissingKey, std::string(key)};
}

LocalizedText localize(Language language, std::string_view key,
                       std::span<const Placeholder> pairs) {
    const LocaleTable& chosen = table_for(language);
    // The chosen table is tried here first because the call to `localize_in` below needs the
    // English table as an argument, which would parse it even for a hit.
    if (const auto it = chosen.find(key); it != chosen.end())
        return {LocalizedText::Kind::Translated, substitute_placeholders(it->second, pairs)};
    if (is_english(language))
        return {LocalizedText::Kind::MissingKey, std::string(key)};
    // The English table is parsed only when a lookup reaches it.
    return localize_in(chosen, &init_english_table(), key, pairs);
}

LocalizedText localize(Language language, std::string_view key,
                       std::initializer_list<Placeholder> pairs) {
    return localize(language, key, std::span<const Placeholder>(pairs.begin(), pairs.size()));
}

// Stops at the first gap. If English has a.x and b.y and the chosen table has just a.x, the prefix
// "a." gives false and "b." gives true. With no prefixes at all the answer is false.
bool english_fallback_needed_in(const LocaleTable& english, const LocaleTable& chosen,
                                std::span<const std::string_view> prefixes) {
    for (const auto& [key, text] : english) {
        const bool prefixed = std::any_of(prefixes.begin(), prefixes.end(),
                                          [&](std::string_view p) { return key.starts_with(p); });
        if (prefixed && !chosen.contains(key))
            return true;
    }
    return false;
}

bool english_fallback_needed(Language language, std::span<const std::string_view> prefixes) {
    if (is_english(language))
        return false;
    return english_fallback_needed_in(init_english_table(), table_for(language), prefixes);
}

base::Result<LocaleTable> load_locale_table(std::string_view document) {
    constexpr std::string_view kInvalid = "generated native locale JSON must be valid";
    // Without exceptions: a discarded value on any syntax error, trailing
    // bytes other than JSON white space included.
    const json parsed = json::parse(document.begin(), document.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return base::fail(std::string(kInvalid));
    LocaleTable table;
    for (const auto& [key, text] : parsed.items()) {
        // One member that is not a string rejects the whole document, so a partly filled table is
        // not returned.
        if (!text.is_string())
            return base::fail(std::string(kInvalid));
        table.insert_or_assign(key, text.get<std::string>());
    }
    return table;
}

const LocaleTable& init_english_table() {
    // Initialization of a function-local static runs once even when several threads arrive
    // together, so the parsing needs no lock of its own.
    static const LocaleTable& table = keep(load_locale_table(embedded_english_document()));
    return table;
}

const LocaleTable& init_portuguese_table() {
    static const LocaleTable& table = keep(load_locale_table(embedded_portuguese_document()));
    return table;
}

const LocaleTable& init_vietnamese_table() {
    static const LocaleTable& table = keep(load_locale_table(embedded_vietnamese_document()));
    return table;
}

}  // namespace resources
