// The launcher scan: a picture of the games that Steam and the Epic Games
// launcher have installed, built only from the launchers' own files (no
// launcher is contacted, no program started). It answers three questions
// for game recognition: is this executable inside an installed package's
// directory, what are the package's title and Steam app id, and is this the
// executable that the launcher itself starts.
//
// The scan is incremental: each `advance_library_scan` is one bounded step.
// A step refreshes the list of manifest files when the queue is empty and
// the last refresh is 300 seconds old (or there was none), reads at most
// 128 queued manifests, and once the queue has drained reads Steam's
// appinfo file for the launch executables. Between a refresh and the end of
// draining, lookups see a partial picture. Launcher files are read strictly
// and silently: anything missing, malformed or escaping its directory
// drops the item concerned and nothing is reported.
//
// Paths in the picture are canonical (symbolic links resolved) and compare
// component by component.
//
// Threads and locks: one `LauncherScan` per process behind a
// `base::Guarded` mutex (`SharedLauncherScan`), shared by the services'
// rescan timer, the classification pass and process evidence. Every use
// reads files, so it runs on the blocking pool, never on a runtime worker;
// hold the lock for one step or one sampling. Lock order: the recognition
// state's mutex, then this one, then the signature cache's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"

namespace platform {
class Registry;
class KnownFolders;
}  // namespace platform
namespace application_metadata {
struct LauncherSample;
struct EvidenceSources;
}  // namespace application_metadata

namespace launcher_libraries {

inline constexpr std::size_t manifests_per_step = 128;
inline constexpr std::chrono::seconds refresh_interval{300};

// The kind texts of launcher evidence, passed on by process evidence.
inline constexpr std::string_view steam_installed_package = "Steam installed package";
inline constexpr std::string_view epic_installed_package = "Epic installed package";
inline constexpr std::string_view steam_launch_executable = "Steam launch executable";
inline constexpr std::string_view epic_launch_executable = "Epic launch executable";

// A manifest file still to read. A Steam manifest knows its library's
// "steamapps/common" folder and the Steam installations that list it; an
// Epic manifest has neither.
struct QueuedManifest {
    std::filesystem::path path;
    std::optional<std::filesystem::path> common_dir;
    std::vector<std::size_t> installation_indices;
};

// One Steam root that has at least one app manifest.
struct SteamInstallation {
    std::filesystem::path appinfo_path;
    // app id -> install directory -> the manifest's title
    std::map<std::uint32_t, std::map<std::filesystem::path, std::optional<std::string>>> apps;
};

struct InstalledPackage {
    std::filesystem::path path;  // install directory
    std::string kind;            // steam_installed_package or epic_installed_package
};

// What the scan knows of one executable.
struct LauncherEvidence {
    std::string kind;  // one of the four kind texts
    std::optional<std::string> title;
    std::optional<std::uint32_t> steam_app_id;
    bool is_launch_executable = false;  // the kind is a launch kind

    friend bool operator==(const LauncherEvidence&, const LauncherEvidence&) = default;
};

// Where a scan reads the system: the registry (Steam's install path), the
// ProgramData folder (Epic's manifests) and the monotonic clock (the
// refresh interval). The system's by default.
struct ScanSources {
    platform::Registry* registry;
    platform::KnownFolders* known_folders;
    const base::Clock* clock;

    static ScanSources system();
};

struct LauncherScan {
    LauncherScan() : LauncherScan(ScanSources::system()) {}
    explicit LauncherScan(ScanSources sources) : sources(sources) {}

    ScanSources sources;

    std::deque<QueuedManifest> queue;
    std::vector<InstalledPackage> packages;  // in recording order
    std::vector<SteamInstallation> installations;
    std::optional<base::MonoTime> refreshed_at;                 // when the last refresh began
    std::map<std::filesystem::path, std::string> launch_kinds;  // executable -> launch kind
    std::map<std::filesystem::path, std::string> titles;        // install directory -> title
    std::map<std::filesystem::path, std::uint32_t> app_ids;     // install directory -> app id
    bool appinfo_done = false;
};

using SharedLauncherScan = std::shared_ptr<base::Guarded<LauncherScan>>;

// A new, empty scan shared by its users.
SharedLauncherScan make_shared_launcher_scan(ScanSources sources = ScanSources::system());

// One step on the locked scan. Never fails.
void advance_library_scan(LauncherScan& scan);

// Blocking body of the periodic rescan: one step under the lock; nothing
// when the lock is poisoned.
//
// Neither task lets an exception out of the locked scope, where it would
// poison the lock and end recognition until a restart: a step or a
// sampling that fails so starts the scan over (it is rebuilt from the
// launchers' files), and the sampling fails with the sentence below.
void scan_step_task(const SharedLauncherScan& scan);

// The error of a sampling whose scan lock is poisoned.
inline constexpr std::string_view launcher_evidence_unavailable = "Launcher evidence unavailable.";

// Blocking body of one sampling of running processes for the
// classification pass, all under the scan's lock: one scan step (unless
// `foreground_only`), the foreground pid, then the evidence of the
// foreground process alone (`foreground_only`) or of every process owning
// a visible window, then the foreground pid again. The sample is stable
// when both readings are the same non-zero pid; it carries the first.
base::Result<application_metadata::LauncherSample> scan_and_sample_task(
    const SharedLauncherScan& scan, bool foreground_only);
base::Result<application_metadata::LauncherSample> scan_and_sample_task(
    const SharedLauncherScan& scan, bool foreground_only,
    const application_metadata::EvidenceSources& sources);

// The evidence for the executable at `executable` on the locked scan:
// the launch kind when it is a launch executable, else the kind of the
// deepest installed package holding it (the later one on a tie), with that
// package's title and app id. Nothing when the path cannot be resolved or
// the scan knows nothing of it.
std::optional<LauncherEvidence> lookup_launcher_evidence(const LauncherScan& scan,
                                                         const std::filesystem::path& executable);

}  // namespace launcher_libraries
