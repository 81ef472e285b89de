// The three embedded locale tables stay in step with each other and with
// the code: the same keys everywhere, the same placeholders in every
// language, and every locale key the program's sources name is present in
// all three tables (a key only in English would show English to a
// Portuguese or Vietnamese user; one in no table would show "[key]").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/resources/resources.hpp"
#include "support/paths.hpp"

namespace {
namespace resources_locale_tables_test {

namespace fs = std::filesystem;

struct Language {
    const char* name;
    const resources::LocaleTable& table;
};

std::vector<Language> languages() {
    return {{"English", resources::init_english_table()},
            {"Portuguese (Brazil)", resources::init_portuguese_table()},
            {"Vietnamese", resources::init_vietnamese_table()}};
}

// The "{{name}}" placeholders of a text, sorted, repeats kept.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t open = text.find("{{"); open != std::string_view::npos;
         open = text.find("{{", open + 2)) {
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos)
            break;
        out.emplace_back(text.substr(open, close + 2 - open));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The string literals of a source file that look like locale keys: a key
// family, a dot, letters, digits and dots, ending in a letter or digit; an
// included header named after a family ("onboarding.hpp") is none.
std::vector<std::string> key_literals(std::string_view source) {
    constexpr std::string_view kFamilies[] = {
        "native.", "desktop.", "settings.", "regionNames.", "auth.", "challenges.", "onboarding."};
    const auto key_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.';
    };
    std::vector<std::string> out;
    for (std::size_t quote = source.find('"'); quote != std::string_view::npos;
         quote = source.find('"', quote + 1)) {
        const std::string_view rest = source.substr(quote + 1);
        if (std::none_of(std::begin(kFamilies), std::end(kFamilies),
                         [&](std::string_view family) { return rest.starts_with(family); }))
            continue;
        std::size_t end = 0;
        while (end < rest.size() && key_char(rest[end])) ++end;
        const std::string_view literal = rest.substr(0, end);
        if (end < rest.size() && rest[end] == '"' && rest[end - 1] != '.' &&
            !literal.ends_with(".hpp"))
            out.emplace_back(literal);
    }
    return out;
}

TEST(ResourcesLocaleTables, SameKeysAndPlaceholdersInEveryLanguage) {
    const resources::LocaleTable& english = resources::init_english_table();
    ASSERT_GT(english.size(), 250u);
    for (const Language& language : languages()) {
        SCOPED_TRACE(language.name);
        for (const auto& [key, text] : english) {
            const auto it = language.table.find(key);
            ASSERT_NE(it, language.table.end()) << key;
            EXPECT_EQ(placeholders(it->second), placeholders(text)) << key;
            EXPECT_FALSE(it->second.empty()) << key;
        }
        for (const auto& [key, text] : language.table)
            EXPECT_TRUE(english.contains(key)) << key << " is not in the English table";
    }
}

// Literals that look like locale keys but name something else.
const std::set<std::string, std::less<>> kNotLocaleKeys = {
    "desktop.operations",  // the operations telemetry's record type
};

// Stems from which code builds keys by appending a detail's name; each must
// begin at least one key.
const std::set<std::string, std::less<>> kKeyStems = {
    "desktop.heartRateMessage",
    "desktop.walkingPadMessage",
};

TEST(ResourcesLocaleTables, KeyStemsBeginKeys) {
    const resources::LocaleTable& english = resources::init_english_table();
    for (const std::string& stem : kKeyStems) {
        const auto next = english.upper_bound(stem);
        ASSERT_NE(next, english.end()) << stem;
        EXPECT_TRUE(std::string_view(next->first).starts_with(stem)) << stem;
    }
}

TEST(ResourcesLocaleTables, EveryKeyTheSourcesNameIsInAllThreeTables) {
    const fs::path root = fs::path(test_support::test_data_dir()).parent_path().parent_path();
    const std::vector<Language> tables = languages();
    std::size_t files = 0;
    for (const char* folder : {"native-ui", "native-app"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp"))
                continue;
            ++files;
            std::ifstream in(entry.path());
            const std::string source{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
            for (const std::string& key : key_literals(source)) {
                if (kNotLocaleKeys.contains(key) || kKeyStems.contains(key))
                    continue;
                SCOPED_TRACE(entry.path().string() + ": " + key);
                for (const Language& language : tables)
                    EXPECT_TRUE(language.table.contains(key)) << "missing in " << language.name;
            }
        }
    }
    EXPECT_GT(files, 0u);
}

}  // namespace resources_locale_tables_test
}  // namespace
