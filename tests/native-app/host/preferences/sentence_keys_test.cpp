// Every keyed sentence the host and the services write, read from the
// sources themselves: a constant added later is checked without anyone
// listing it by hand. A key without a row in the English table fails; a
// sentence constant without a key is listed (it is shown in English in every
// language, which is allowed) so a reviewer sees which ones they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/preferences/locale_tables.hpp"
#include "support/paths.hpp"

namespace {
namespace sentence_keys_test {

struct Constant {
    std::string file;
    std::string name;
    std::vector<std::string> literals;  // English first, then the key, if any
};

// The string literals from `at` on, adjacent ones joined as the compiler
// joins them, up to the first character that is neither a literal, a comma
// nor blank space; nothing when no literal comes first.
std::vector<std::string> literals_from(std::string_view text, std::size_t at) {
    std::vector<std::string> found;
    bool joining = false;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\n' || c == '\t') {
            ++at;
        } else if (c == ',') {
            joining = false;
            ++at;
        } else if (c == '"') {
            std::string literal;
            ++at;
            while (at < text.size() && text[at] != '"') {
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                literal += text[at++];
            }
            ++at;
            if (joining)
                found.back() += literal;
            else
                found.push_back(literal);
            joining = true;
        } else {
            break;
        }
    }
    return found;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The constants declared as `<marker>kName<opener>"…"` in `text`.
void collect(const std::string& file, std::string_view text, std::string_view marker, char opener,
             std::vector<Constant>& out) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
        std::size_t name_end = at + marker.size();
        while (name_end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[name_end])) != 0 ||
                text[name_end] == '_'))
            ++name_end;
        const std::string name(text.substr(at + marker.size(), name_end - at - marker.size()));
        std::size_t open = name_end;
        while (open < text.size() && (text[open] == ' ' || text[open] == '\n')) ++open;
        if (name.empty() || name[0] != 'k' || open >= text.size() || text[open] != opener)
            continue;
        auto literals = literals_from(text, open + 1);
        if (!literals.empty())
            out.push_back({file, name, std::move(literals)});
    }
}

std::vector<Constant> constants(std::string_view marker, char opener) {
    std::vector<Constant> found;
    for (const char* folder : {"native-app/host", "native-core"}) {
        const auto root = std::filesystem::path(test_support::source_dir()) / folder;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".hpp" && extension != ".cpp"))
                continue;
            const auto text = read_file(entry.path());
            collect(std::filesystem::relative(entry.path(), test_support::source_dir()), text,
                    marker, opener, found);
        }
    }
    return found;
}

// A constant that reads as a sentence the user sees: a capital first and a
// full stop (or an ellipsis) last.
bool reads_as_sentence(std::string_view text) {
    return text.size() > 3 && std::isupper(static_cast<unsigned char>(text.front())) != 0 &&
           (text.ends_with('.') || text.ends_with("…"));
}

TEST(SentenceKeys, EveryKeyedSentenceHasItsEnglishRow) {
    const auto keyed = constants("base::Sentence ", '{');
    ASSERT_FALSE(keyed.empty()) << "no keyed sentence found under " << test_support::source_dir();
    for (const auto& constant : keyed) {
        SCOPED_TRACE(constant.file + ": " + constant.name);
        ASSERT_EQ(constant.literals.size(), 2u) << "a keyed sentence is {English, key}";
        const auto& english = constant.literals[0];
        const auto& key = constant.literals[1];
        ASSERT_FALSE(key.empty());
        const auto row = resources::localize(resources::Language::English, key);
        ASSERT_EQ(row.kind, resources::LocalizedText::Kind::Translated)
            << "no English row for " << key;
        // Two host sentences say more than the locale's shorter wording of
        // the same notice; their own comments say so.
        const bool shorter_in_locale =
            key == "native.host.offlineNotice" || key == "desktop.checkingConnection";
        if (english.find("{{") == std::string::npos && !shorter_in_locale) {
            EXPECT_EQ(row.text, english) << "the English row of " << key << " reads otherwise";
        }
    }
}

// Not a failure: a sentence without a key stays English in every language.
// The list is printed so a change that adds one shows it in the test log.
TEST(SentenceKeys, SentencesWithoutAKeyAreListed) {
    std::vector<std::string> unkeyed;
    for (const auto& constant : constants("std::string_view ", '=')) {
        const auto& text = constant.literals[0];
        if (reads_as_sentence(text))
            unkeyed.push_back(constant.file + ": " + constant.name + " \"" + text + "\"");
    }
    std::sort(unkeyed.begin(), unkeyed.end());
    std::cout << unkeyed.size() << " sentence constants without a locale key:\n";
    for (const auto& line : unkeyed) std::cout << "  " << line << '\n';
    SUCCEED();
}

}  // namespace sentence_keys_test
}  // namespace
