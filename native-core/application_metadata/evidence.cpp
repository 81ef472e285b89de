/*
 * Pairs running processes with at most one hint of the game they belong to, and decides how far
 * such a hint can be believed. Both sampling functions load a new process list with just the pids
 * they need, then pass each process they find to the catalog's matcher together with the launcher
 * scan. The combining step is a pure rule: it first demotes hints that landed on a helper program,
 * and otherwise tries to confirm a weak hint by comparing normalised names. The process list, the
 * window pids and the foreground pid are reached through the sources object, so a caller can
 * replace them.
 */
#include "native-core/application_metadata/evidence.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "native-core/base/text.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "native-core/launcher_libraries/filters.hpp"
#include "native-core/platform/foreground_window.hpp"
#include "native-core/platform/process_list.hpp"

namespace application_metadata {

namespace {

constexpr std::size_t min_title_key_characters = 3;
constexpr std::array<std::string_view, 5> generic_title_keys = {"app", "game", "play", "client",
                                                                "application"};

bool starts_with_at_least(std::string_view kind, std::string_view prefix, std::size_t bytes) {
    return kind.size() >= bytes && kind.starts_with(prefix);
}

// The view borrows the string inside `text`, so it is valid only while the evidence or metadata
// behind it lives unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// One suspicious name is enough for a veto: the file name goes through the host-process test,
// product and description through the helper-name test. An absent product or description cannot
// veto.
bool is_helper(const ApplicationEvidence& evidence, const Metadata& metadata) {
    const auto title = view(evidence.title);
    const auto publisher = view(metadata.publisher);
    return launcher_libraries::is_host_process_name(metadata.executable, title) ||
           (metadata.product &&
            launcher_libraries::is_helper_executable_name(*metadata.product, title, publisher)) ||
           (metadata.description &&
            launcher_libraries::is_helper_executable_name(*metadata.description, title, publisher));
}

// Whether the version strings name the title: the file stem must be the
// title, and the product either the title or the publisher and the title
// run together.
bool version_strings_confirm(const std::string& title, const Metadata& metadata) {
    // Very short or generic keys would agree with unrelated programs, so they never confirm. The
    // length counts characters, not bytes: a title of two three-byte characters has 6 bytes but is
    // still too short.
    const std::string title_key = name_key(title);
    if (base::decode_utf8(title_key).size() < min_title_key_characters ||
        std::find(generic_title_keys.begin(), generic_title_keys.end(), title_key) !=
            generic_title_keys.end())
        return false;
    if (!metadata.product || !metadata.publisher)
        return false;
    const std::string stem = std::filesystem::path(metadata.executable).stem().native();
    // A publisher written only in punctuation has an empty key. It is refused here, because
    // joining it to the title would add no evidence.
    const std::string publisher_key = name_key(*metadata.publisher);
    if (!base::is_valid_utf8(stem) || publisher_key.empty())
        return false;
    if (name_key(stem) != title_key)
        return false;
    // With title "Star Run" and publisher "Acme", the file StarRun.exe passes the stem test as
    // "starrun", and the product may be "Star Run" or "Acme Star Run", whose key "acmestarrun" is
    // "acme" + "starrun".
    const std::string product_key = name_key(*metadata.product);
    return product_key == title_key || publisher_key + title_key == product_key;
}

}  // namespace

EvidenceSources EvidenceSources::system() {
    return {&platform::system_process_source(),
            []() -> std::optional<std::vector<std::uint32_t>> {
                auto pids = platform::visible_window_pids();
                if (!pids)
                    return std::nullopt;
                return std::move(*pids);
            },
            [] { return platform::probe_foreground_pid().value_or(0); }, RiotSources::system(),
            platform::current_pid()};
}

// Spelling differences in case, blanks and punctuation vanish: "Star-Run 2" and "STAR RUN 2" both
// become "starrun2". Text without letters or numbers gives an empty key, which callers must
// handle.
std::string name_key(std::string_view text) {
    const std::u32string lowered = base::decode_utf8(base::to_lower_full(text));
    std::u32string kept;
    for (const char32_t c : lowered) {
        if (base::is_alphabetic(c) || base::is_numeric(c))
            kept.push_back(c);
    }
    return base::encode_utf8(kept);
}

ApplicationEvidence combine_evidence(ApplicationEvidence evidence, const Metadata& metadata) {
    // The veto comes first and returns, so a helper can never reach the confirmation below. Title
    // and app id stay; only the flags and the kind are weakened.
    if (is_helper(evidence, metadata)) {
        evidence.is_launch_executable = false;
        evidence.metadata_confirmed = false;
        if (starts_with_at_least(evidence.kind, "Steam", 5))
            evidence.kind = launcher_libraries::steam_installed_package;
        else if (starts_with_at_least(evidence.kind, "Game catalog", 12))
            evidence.kind = catalog_helper;
        else
            evidence.kind = launcher_libraries::epic_installed_package;
        return evidence;
    }
    // Evidence that already names this very executable needs no confirmation and keeps its kind. A
    // confirmed title leaves `is_launch_executable` false, so the two strengths stay
    // distinguishable.
    if (evidence.title && !evidence.is_launch_executable &&
        version_strings_confirm(*evidence.title, metadata)) {
        evidence.metadata_confirmed = true;
        evidence.kind = starts_with_at_least(evidence.kind, "Steam", 5) ? steam_confirmed_title
                                                                        : epic_confirmed_title;
    }
    return evidence;
}

std::vector<ProcessEvidence> visible_window_processes(const launcher_libraries::LauncherScan& scan,
                                                      const EvidenceSources& sources) {
    const auto visible = sources.visible_pids();
    if (!visible)
        return {};
    std::vector<std::uint32_t> pids;
    for (const std::uint32_t pid : *visible) {
        // A window that names no process.
        if (pid != 0)
            pids.push_back(pid);
    }
    // A process with several windows appears several times. `std::unique` drops only adjacent
    // repeats, hence the sort before it.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

    platform::ProcessList processes(*sources.processes);
    processes.refresh(pids);
    std::vector<ProcessEvidence> records;
    // The list is ordered by pid.
    for (const auto& [pid, process] : processes.processes()) {
        if (auto record = game_catalog::match_process(process, scan, sources))
            records.push_back(std::move(*record));
    }
    return records;
}

std::optional<ProcessEvidence> describe_foreground_process(
    std::uint32_t pid, const launcher_libraries::LauncherScan& scan,
    const EvidenceSources& sources) {
    // The pid is the only key here, so the record describes whichever process holds it now; a
    // caller that must notice a reused pid has to compare the start time.
    platform::ProcessList processes(*sources.processes);
    const std::array<std::uint32_t, 1> pids{pid};
    processes.refresh(pids);
    const platform::ProcessInfo* process = processes.find(pid);
    if (process == nullptr)
        return std::nullopt;
    return game_catalog::match_process(*process, scan, sources);
}

}  // namespace application_metadata
