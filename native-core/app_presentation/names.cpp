/*
 * Chooses the title shown for a program. `present_process` first confirms that a pid still belongs
 * to the expected process; `present_process_record` then tries a fixed title for one gameplay
 * executable, the game catalogue, and last the executable's own metadata. Metadata goes through
 * `clean_display_name`, which picks the first text that is not generic and hands it to
 * `collapse_name` for the final form. `present_name_only` uses just the suffix and collapse steps,
 * for when no executable can be read.
 */
#include "native-core/app_presentation/names.hpp"

#include <algorithm>
#include <array>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/application_metadata/riot.hpp"
#include "native-core/base/text.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "native-core/platform/process_list.hpp"

namespace app_presentation {

namespace {

// Entries must be lowercase, because `is_generic_name` lowers only the text it is given. Whole
// names are compared, so "Game" is generic and "Game Harbor" is not.
constexpr std::array<std::string_view, 11> generic_names = {"game",
                                                            "unity",
                                                            "client",
                                                            "launcher",
                                                            "unrealgame",
                                                            "unreal game",
                                                            "application",
                                                            "game client",
                                                            "unity player",
                                                            "unreal engine",
                                                            "bootstrappackagedgame"};

// Searched for as exact bytes, which is why the bracketed marks appear in both cases.
constexpr std::array<std::string_view, 7> trademark_marks = {"\u2122", "\u00AE", "\u00A9", "(TM)",
                                                             "(tm)",   "(R)",    "(r)"};

// The longest form comes first, since only one suffix is removed: with "-Shipping" ahead,
// "Harbor-Win64-Shipping" would end as "Harbor-Win64".
constexpr std::array<std::string_view, 4> build_suffixes = {"-Win64-Shipping", "-Shipping",
                                                            "-Win64", "_x64"};

constexpr std::string_view client_word = "Client";
// Counted in characters, not bytes. "MyClient" keeps its ending because "My" has only two.
constexpr std::size_t min_client_base_characters = 3;

// Past ASCII, uppercase letters begin at U+00C0, so lower values need no lookup. Lowercase ones
// begin at U+00AA, hence the other limit in `is_lower`.
bool is_upper(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && base::is_uppercase(c));
}

bool is_lower(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= 0xAA && base::is_lowercase(c));
}

bool is_name_trim(char32_t c) {
    return base::is_white_space(c) || c == U'-' || c == U'_';
}

// `text` without the characters `drop` accepts at both ends.
template <class Drop>
std::string_view trim_if(std::string_view text, Drop drop) {
    std::size_t start = 0;
    // `next` passes one whole character and `start` follows only if that character is dropped, so
    // the view cannot begin inside one.
    while (start < text.size()) {
        std::size_t next = start;
        if (!drop(base::decode_utf8(text, next)))
            break;
        start = next;
    }
    std::size_t end = text.size();
    // If the first loop dropped everything, `start` is already at the end, this loop does not run
    // and the result is empty.
    while (end > start) {
        std::size_t begin = end - 1;
        // Back to the first byte of the last character.
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        // Decoding advances its offset, so a copy is used; `begin` is still needed as the new end.
        std::size_t probe = begin;
        if (!drop(base::decode_utf8(text, probe)))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

bool has_white_space(std::u32string_view characters) {
    return std::any_of(characters.begin(), characters.end(), base::is_white_space);
}

// UTF-8 continuation bytes have the top bits 10. An offset on such a byte lies inside a character,
// and cutting there would break the text.
bool is_character_boundary(std::string_view text, std::size_t offset) {
    return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The product without a leading publisher: "Example Studio - Star Harbor"
// by "Example Studio" is "Star Harbor". Kept whole when the rest would be
// empty or generic.
std::string without_publisher(std::string product, const std::optional<std::string>& publisher) {
    if (!publisher)
        return product;
    // The product arrives with its marks already stripped, so the publisher gets the same
    // treatment; otherwise "Example Studio(R)" would not match "Example Studio".
    const std::string prefix = strip_trademarks(*publisher);
    // The comparison ignores case, but the cut below uses the prefix's own byte length, so that
    // length must fit the product and end on a character.
    if (prefix.empty() || prefix.size() > product.size() ||
        !is_character_boundary(product, prefix.size()) ||
        !base::to_lower_full(product).starts_with(base::to_lower_full(prefix)))
        return product;
    std::string_view rest = std::string_view(product).substr(prefix.size());
    // For "Example Studio - Star Harbor" the cut after 14 bytes leaves " - Star Harbor", and this
    // loop removes the separator.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == ':'))
        rest.remove_prefix(1);
    rest = base::trim_white_space(rest);
    if (rest.empty() || is_generic_name(rest))
        return product;
    return std::string(rest);
}

}  // namespace

std::optional<PresentedTitle> present_process(std::uint32_t pid, std::string_view process_name,
                                              std::uint64_t start_time,
                                              platform::ProcessSource& processes,
                                              const application_metadata::RiotSources& riot) {
    platform::ProcessList list(processes);
    // Only this pid is asked for, as a list of one.
    const std::array<std::uint32_t, 1> pids{pid};
    list.refresh(pids);
    const platform::ProcessInfo* process = list.find(pid);
    // A pid that the system has handed to another program is not the
    // session's process any more.
    if (process == nullptr || process->name != process_name || process->start_time != start_time ||
        !process->executable)
        return std::nullopt;
    return present_process_record(*process->executable, process_name, riot);
}

std::optional<PresentedTitle> present_process(std::uint32_t pid, std::string_view process_name,
                                              std::uint64_t start_time) {
    return present_process(pid, process_name, start_time, platform::system_process_source(),
                           application_metadata::RiotSources::system());
}

std::optional<PresentedTitle> present_process_record(
    const std::filesystem::path& executable, std::string_view process_name,
    const application_metadata::RiotSources& riot) {
    // Read before the other sources, as the gameplay test and the cleaning both use it. Without
    // metadata there is no title, even for a program in the catalogue.
    const auto metadata = application_metadata::read_executable_metadata(executable, riot);
    if (!metadata)
        return std::nullopt;
    if (application_metadata::is_tft_gameplay_name(metadata->executable))
        return PresentedTitle{std::string(application_metadata::tft_title), TitleSource::Metadata};
    // A match of another kind than game is passed over, and the title comes from the metadata.
    if (const auto match = game_catalog::match_executable(executable.native());
        match && match->kind == game_catalog::CatalogKind::game)
        return PresentedTitle{match->title, TitleSource::Catalog};
    return PresentedTitle{clean_display_name(metadata->product, metadata->publisher,
                                             metadata->description, process_name),
                          TitleSource::Metadata};
}

std::optional<PresentedTitle> present_process_record(const std::filesystem::path& executable,
                                                     std::string_view process_name) {
    return present_process_record(executable, process_name,
                                  application_metadata::RiotSources::system());
}

std::string present_name_only(std::string_view process_name) {
    // With no publisher, a trailing "Client" goes whenever the rest is long enough and not
    // generic: "HarborClient.exe" gives "Harbor".
    return collapse_name(strip_build_suffixes(process_name), std::nullopt);
}

// Product, then description, then the process name. With the product "Game" and the description
// "Star Harbor" the answer is "Star Harbor". An empty text counts as generic and is skipped too.
// The fallback is not tested, so it may itself be generic.
std::string clean_display_name(const std::optional<std::string>& product,
                               const std::optional<std::string>& publisher,
                               const std::optional<std::string>& description,
                               std::string_view fallback) {
    std::optional<std::string> chosen;
    if (product) {
        std::string candidate = without_publisher(strip_trademarks(*product), publisher);
        if (!is_generic_name(candidate))
            chosen = std::move(candidate);
    }
    if (!chosen && description) {
        std::string candidate = strip_trademarks(*description);
        if (!is_generic_name(candidate))
            chosen = std::move(candidate);
    }
    if (!chosen)
        chosen = strip_build_suffixes(fallback);
    return collapse_name(*chosen, publisher);
}

std::string strip_trademarks(std::string_view text) {
    std::string stripped(text);
    for (const std::string_view mark : trademark_marks) {
        // The search resumes at `at`, not after it, because erasing moves the following text down
        // to that place; "(R)(R)" loses both marks.
        for (std::size_t at = stripped.find(mark); at != std::string::npos;
             at = stripped.find(mark, at))
            stripped.erase(at, mark.size());
    }
    std::string joined;
    bool pending_blank = false;
    for (std::size_t i = 0; i < stripped.size();) {
        const std::size_t start = i;
        if (base::is_white_space(base::decode_utf8(stripped, i))) {
            // A blank is only noted here and written before the next visible character. Leading
            // and trailing blanks therefore vanish and inner runs become one space: "Star(R)
            // Harbor " gives "Star Harbor".
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank)
            joined += ' ';
        pending_blank = false;
        joined.append(stripped, start, i - start);
    }
    return joined;
}

std::string strip_build_suffixes(std::string_view file_name) {
    std::string_view name = file_name;
    if (name.size() >= 4 && base::ascii_equal_ignore_case(name.substr(name.size() - 4), ".exe"))
        name.remove_suffix(4);
    for (const std::string_view suffix : build_suffixes) {
        // The strict size test keeps a name that is nothing but a suffix from becoming empty.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    name = trim_if(name, is_name_trim);
    // "--.exe" loses its extension and then both dashes; the whole file name is returned instead
    // of nothing.
    if (name.empty())
        return std::string(file_name);
    return std::string(name);
}

std::string collapse_name(std::string_view name, const std::optional<std::string>& publisher) {
    std::string collapsed(name);
    // Case matters but a separator does not: "HarborClient" and "Harbor Client" are treated alike.
    if (collapsed.ends_with(client_word)) {
        std::string_view base_name =
            std::string_view(collapsed).substr(0, collapsed.size() - client_word.size());
        while (!base_name.empty() &&
               (base_name.back() == ' ' || base_name.back() == '-' || base_name.back() == '_'))
            base_name.remove_suffix(1);
        // A generic base keeps the ending, so "Game Client" is not cut to "Game".
        if (base::decode_utf8(base_name).size() >= min_client_base_characters &&
            !is_generic_name(base_name)) {
            // "Riot Client" by Riot Games stays; "Example Client" by
            // another studio is just "Example".
            std::string lowered_publisher = publisher ? base::to_lower_full(*publisher) : "";
            // The publisher must begin with the base, not the reverse. The name is then rebuilt
            // with one space, so "RiotClient" also becomes "Riot Client".
            if (!lowered_publisher.empty() &&
                lowered_publisher.starts_with(base::to_lower_full(base_name)))
                collapsed = std::string(base_name) + " Client";
            else
                collapsed = std::string(base_name);
        }
    }

    const std::u32string characters = base::decode_utf8(collapsed);
    // A name that already has blanks is taken as divided and not split further.
    if (has_white_space(characters))
        return collapsed;
    std::u32string split;
    std::size_t boundaries = 0;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (i > 0 && is_word_boundary(characters, i)) {
            split.push_back(U' ');
            ++boundaries;
        }
        split.push_back(characters[i]);
    }
    // One boundary is not enough: "StarHarbor" stays as it is, while "MyStarHarbor" has two and
    // becomes "My Star Harbor".
    if (boundaries < 2)
        return collapsed;
    return base::encode_utf8(split);
}

bool is_generic_name(std::string_view text) {
    const std::string lowered = base::to_lower_full(text);
    // The size is in bytes, so an empty text or a single ASCII character counts as generic.
    return lowered.size() < 2 ||
           std::find(generic_names.begin(), generic_names.end(), lowered) != generic_names.end();
}

// Says whether a new word starts at `position`, which must hold an uppercase letter. The start of
// the text is not a boundary.
bool is_word_boundary(std::u32string_view characters, std::size_t position) {
    if (position == 0 || position >= characters.size() || !is_upper(characters[position]))
        return false;
    const char32_t before = characters[position - 1];
    if (is_lower(before) || (before >= U'0' && before <= U'9'))
        return true;
    // In a run of capitals, the last one belongs to the next word if a lowercase letter follows:
    // in "XMLParser" the boundary is at "P", not at "M" or "L".
    return is_upper(before) && position + 1 < characters.size() &&
           is_lower(characters[position + 1]);
}

}  // namespace app_presentation
