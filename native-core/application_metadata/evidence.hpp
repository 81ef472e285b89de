// Running processes as game recognition sees them: who the process is
// (name, start time, pid), what its executable says about itself
// (`Metadata`), and at most one piece of evidence naming the game, from the
// launcher libraries, the game catalog or the built-in Teamfight Tactics
// rule, in that order. Combining vetoes evidence that lands on a helper or
// host program and confirms a launcher's weak "installed package" evidence
// when the executable's own version strings agree with its title.
//
// Callers: the launcher scan's sampling task
// (`launcher_libraries::scan_and_sample_task`), which holds the scan's
// mutex for the whole sampling, on the blocking pool; reading an
// executable may take the gameplay signature cache's lock and the
// catalog's read lock after it, never the other way round.
// `combine_evidence` is pure and may run anywhere.
//
// Nothing here reports an error: a vanished process, an unreadable
// executable or an unavailable process list or display leaves the process
// out or its evidence absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/application_metadata/riot.hpp"
#include "native-core/launcher_libraries/scan.hpp"

namespace platform {
class ProcessSource;
}

namespace application_metadata {

// The evidence texts that recognition compares and passes on.
inline constexpr std::string_view steam_confirmed_title = "Steam game title + executable metadata";
inline constexpr std::string_view epic_confirmed_title = "Epic game title + executable metadata";
inline constexpr std::string_view catalog_executable = "Game catalog executable";
inline constexpr std::string_view catalog_launcher = "Game catalog launcher";
inline constexpr std::string_view catalog_helper = "Game catalog name on a helper process";
inline constexpr std::string_view riot_gameplay = "Signed Riot gameplay executable";

struct ApplicationEvidence {
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::uint32_t> steam_app_id;
    bool is_launch_executable = false;  // the source names this very executable
    bool metadata_confirmed = false;    // the title agrees with the version strings

    ApplicationEvidence() = default;
    explicit ApplicationEvidence(const launcher_libraries::LauncherEvidence& launcher)
        : kind(launcher.kind),
          title(launcher.title),
          steam_app_id(launcher.steam_app_id),
          is_launch_executable(launcher.is_launch_executable) {}

    friend bool operator==(const ApplicationEvidence&, const ApplicationEvidence&) = default;
};

struct ProcessEvidence {
    std::string process_name;      // UTF-8, U+FFFD for bytes that are not
    std::uint64_t start_time = 0;  // seconds since 1970-01-01 UTC; never 0 here
    std::uint32_t pid = 0;
    Metadata metadata;
    std::optional<ApplicationEvidence> evidence;

    friend bool operator==(const ProcessEvidence&, const ProcessEvidence&) = default;
};

// One sampling of running processes.
struct LauncherSample {
    std::vector<ProcessEvidence> processes;
    bool foreground_stable = false;  // the same, non-zero foreground pid before and after
    std::uint32_t foreground_pid = 0;
};

// Where sampling reads the system. The system's by default.
struct EvidenceSources {
    platform::ProcessSource* processes;
    // The pids owning visible top-level windows; nothing when the display
    // cannot be asked.
    std::function<std::optional<std::vector<std::uint32_t>>()> visible_pids;
    ForegroundProbe foreground;
    RiotSources riot;
    std::uint32_t own_pid;

    static EvidenceSources system();
};

// The normalised name that titles and version strings are compared by:
// fully lower-cased, only letters and numbers kept.
std::string name_key(std::string_view text);

// `evidence` after the helper veto and the confirmation against `metadata`.
ApplicationEvidence combine_evidence(ApplicationEvidence evidence, const Metadata& metadata);

// The evidence of every process that owns a visible top-level window,
// ascending by pid, this program's own process left out.
std::vector<ProcessEvidence> visible_window_processes(
    const launcher_libraries::LauncherScan& scan,
    const EvidenceSources& sources = EvidenceSources::system());

// The evidence of the one process `pid`.
std::optional<ProcessEvidence> describe_foreground_process(
    std::uint32_t pid, const launcher_libraries::LauncherScan& scan,
    const EvidenceSources& sources = EvidenceSources::system());

}  // namespace application_metadata
