/*
 * Decides from names whether a program is a helper or a host rather than a game. `name_words` cuts
 * a name into lower-case words, `is_helper_executable_name` holds them against the word tables,
 * and `is_host_process_name` adds a list of host programs. `passes_helper_and_host_filters`
 * applies these tests to an executable's file stem, product name and description in turn. The
 * tables are in lower case and compared exactly, so new entries must be lower case too.
 */
#include "native-core/launcher_libraries/filters.hpp"

#include <algorithm>
#include <array>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/text.hpp"

namespace launcher_libraries {
namespace {

using namespace std::string_view_literals;

// Dropped from the end of a name: "Game-Win64" is the game "game".
constexpr std::array platform_suffixes{"windows"sv, "win"sv, "x"sv};

// A helper wherever they stand.
constexpr std::array always_helper_words{"crashpad"sv, "anticheat"sv};

// Two adjacent words, in this order, that make a helper.
constexpr std::array<std::array<std::string_view, 2>, 8> helper_word_pairs{{
    {"web"sv, "view"sv},
    {"anti"sv, "cheat"sv},
    {"crash"sv, "pad"sv},
    {"crash"sv, "report"sv},
    {"crash"sv, "handler"sv},
    {"crash"sv, "reporter"sv},
    {"crash"sv, "reporting"sv},
    {"dedicated"sv, "server"sv},
}};

// All words of a name run together.
constexpr std::array helper_joined_names{
    "dxsetup"sv,        "vcredist"sv,          "gameeditor"sv,
    "gamehelper"sv,     "gamelauncher"sv,      "epicwebhelper"sv,
    "steamwebhelper"sv, "crashreportclient"sv, "unitycrashhandler"sv,
};

// A helper anywhere in a name.
constexpr std::array helper_words_anywhere{
    "prereq"sv,       "redist"sv,       "updater"sv,       "webview"sv,
    "launcher"sv,     "bootstrap"sv,    "uninstall"sv,     "uninstaller"sv,
    "bootstrapper"sv, "prerequisite"sv, "prerequisites"sv, "redistributable"sv,
};

// A helper when alone or last, besides the words above.
constexpr std::array helper_words_last_only{"setup"sv, "helper"sv, "editor"sv};

// Compared with the whole stem, not with its words, so a longer name that merely contains "node"
// or "opera" does not match.
constexpr std::array host_program_stems{
    "java"sv,       "javaw"sv,    "node"sv,    "python"sv,  "pythonw"sv,        "cmd"sv,
    "powershell"sv, "pwsh"sv,     "wscript"sv, "cscript"sv, "msedgewebview2"sv, "chrome"sv,
    "chromium"sv,   "msedge"sv,   "firefox"sv, "brave"sv,   "opera"sv,          "safari"sv,
    "rundll32"sv,   "electron"sv,
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_helper_word_when_last(std::string_view word) {
    return contains(helper_words_anywhere, word) || contains(helper_words_last_only, word);
}

// The cast to `char` is valid only below 0x80. No code point from 0x80 to 0xA9 is a letter, so the
// table lookup starts at 0xAA.
bool is_letter(char32_t c) {
    return c < 0x80 ? base::is_ascii_alpha(static_cast<char>(c))
                    : (c >= 0xAA && base::is_alphabetic(c));
}

bool is_lower(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= 0xAA && base::is_lowercase(c));
}

bool is_upper(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && base::is_uppercase(c));
}

}  // namespace

std::vector<std::string> name_words(std::string_view text) {
    const std::u32string characters = base::decode_utf8(text);
    std::vector<std::string> words;
    std::u32string current;
    // Does nothing when no word is open, so runs of separators make no empty words.
    const auto finish_word = [&] {
        if (!current.empty())
            words.push_back(base::to_lower_full(base::encode_utf8(current)));
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i];
        if (!is_letter(c)) {
            finish_word();
            continue;
        }
        if (i > 0 && is_upper(c)) {
            const char32_t previous = characters[i - 1];
            const bool next_is_lower = i + 1 < characters.size() && is_lower(characters[i + 1]);
            // Splits before an upper-case letter in two cases. In "gameLauncher" the L follows a
            // lower-case letter. In "UIHelper" the H follows an upper-case one but has a
            // lower-case letter after it, giving "ui" and "helper"; "UI" alone stays whole.
            if (is_lower(previous) || (is_upper(previous) && next_is_lower))
                finish_word();
        }
        current.push_back(c);
    }
    finish_word();
    while (!words.empty() && contains(platform_suffixes, words.back())) words.pop_back();
    // May be empty: "X" or "Win64" consists only of a platform word.
    return words;
}

// The order of tests matters: those before the `reference` check mark a helper even when the text
// equals the reference.
bool is_helper_executable_name(std::string_view text, std::optional<std::string_view> reference,
                               std::optional<std::string_view> publisher) {
    const std::vector<std::string> words = name_words(text);

    for (const std::string& word : words) {
        if (contains(always_helper_words, word))
            return true;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        for (const auto& [first, second] : helper_word_pairs) {
            if (words[i - 1] == first && words[i] == second)
                return true;
        }
    }
    // Catches names written without a change of case, such as "gamelauncher", which `name_words`
    // leaves as one word.
    std::string joined;
    for (const std::string& word : words) joined += word;
    if (contains(helper_joined_names, joined))
        return true;
    // A lone "Setup" is a helper whatever the reference says.
    if (words.size() == 1 && is_helper_word_when_last(words.front()))
        return true;
    for (const std::string& word : words) {
        if (contains(helper_words_anywhere, word))
            return true;
    }
    // `words.back()` at the end needs at least one word.
    if (words.empty())
        return false;

    // What is left to excuse is a last word of "setup", "helper" or "editor": "Level Editor" is no
    // helper when the reference is "level editor". Whole texts are compared, so blanks and digits
    // count.
    if (reference) {
        const std::string lowered = base::to_lower_full(text);
        const std::string reference_lowered = base::to_lower_full(*reference);
        if (lowered == reference_lowered)
            return false;
        // The two are joined with nothing between them: publisher "Studio" and reference
        // "LevelEditor" excuse "StudioLevelEditor".
        if (publisher && lowered == base::to_lower_full(*publisher) + reference_lowered)
            return false;
    }
    return is_helper_word_when_last(words.back());
}

bool is_host_process_name(const std::filesystem::path& executable,
                          std::optional<std::string_view> title) {
    // The stem as text, with U+FFFD for bytes that are not UTF-8.
    const std::string stem = base::encode_utf8(base::decode_utf8(executable.stem().native()));
    if (is_helper_executable_name(stem, title, std::nullopt))
        return true;
    // Lower-casing makes "Java" match "java".
    return contains(host_program_stems, base::ascii_lower(stem));
}

// True means that the program may be a game. A missing product or description is passed over and
// does not count against it.
bool passes_helper_and_host_filters(const application_metadata::Metadata& metadata) {
    const std::filesystem::path executable(metadata.executable);
    std::optional<std::string> stem;
    // A stem that is not UTF-8 gives no reference, so the exemption for equal names does not
    // apply.
    if (std::string native = executable.stem().native(); base::is_valid_utf8(native))
        stem = std::move(native);
    // The stem serves as its own reference here, so "LevelEditor" is not turned down for its last
    // word, while "Setup" still is.
    if (is_host_process_name(executable, stem))
        return false;
    if (metadata.product && is_helper_executable_name(*metadata.product, stem, metadata.publisher))
        return false;
    if (metadata.description)
        return !is_helper_executable_name(*metadata.description, stem, metadata.publisher);
    return true;
}

}  // namespace launcher_libraries
