/*
 * Builds the picture of installed games in two stages and answers lookups from it. `refresh`
 * clears the picture and queues manifest paths; `advance_library_scan` reads them in batches, and
 * once the queue is empty `run_appinfo_phase` adds Steam's launch executables, titles and app ids.
 * The second stage needs the `apps` maps that the manifests fill, so the order is fixed. The maps
 * are keyed by install directory or executable, and `lookup_launcher_evidence` joins them through
 * those paths. The task functions hold the lock throughout and discard the whole scan when a
 * standard exception interrupts it.
 */
#include "native-core/launcher_libraries/scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "native-core/application_metadata/evidence.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/appinfo.hpp"
#include "native-core/launcher_libraries/epic_manifest.hpp"
#include "native-core/launcher_libraries/filters.hpp"
#include "native-core/launcher_libraries/paths.hpp"
#include "native-core/launcher_libraries/vdf.hpp"
#include "native-core/platform/known_folders.hpp"
#include "native-core/platform/registry.hpp"

namespace launcher_libraries {
namespace {

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::RegistryView;

constexpr std::string_view steam_key = "Software\\Valve\\Steam";
constexpr std::string_view manifest_prefix = "appmanifest_";

bool is_existing_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_existing_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<fs::path> resolve(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

// File-system calls end a path at its first NUL, so text with one inside would name a different,
// shorter path than the one checked.
bool has_nul(std::string_view text) {
    return text.find('\0') != text.npos;
}

// Empty text must be refused by hand, since `std::all_of` is true for an empty range. Signs and
// spaces fail too, so "+10" is no app id.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_digit);
}

// Whether `prefix` is `path` or one of its ancestors, component by component.
bool is_component_prefix(const fs::path& prefix, const fs::path& path) {
    // The comparison stops at the first component that differs; reaching the end of `prefix` means
    // that all of it matched. "/games/foo" therefore holds "/games/foo/a.exe" but not
    // "/games/foobar/a.exe", which a plain text prefix test would accept.
    const auto [prefix_end, _] =
        std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
    return prefix_end == prefix.end();
}

std::size_t component_count(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The Steam roots named in the registry, in query order, duplicates kept.
std::vector<fs::path> steam_root_candidates(platform::Registry& registry) {
    static constexpr std::array<std::pair<RegistryHive, RegistryView>, 5> places{{
        {RegistryHive::current_user, RegistryView::default_view},
        {RegistryHive::current_user, RegistryView::view_64},
        {RegistryHive::current_user, RegistryView::view_32},
        {RegistryHive::local_machine, RegistryView::view_64},
        {RegistryHive::local_machine, RegistryView::view_32},
    }};
    static constexpr std::array<std::string_view, 3> names{"SteamPath", "InstallPath", "SteamExe"};
    std::vector<fs::path> candidates;
    for (const auto& [hive, view] : places) {
        for (const std::string_view name : names) {
            const auto text = platform::read_registry_string(registry, hive, view, steam_key, name);
            if (!text)
                continue;
            fs::path path(*text);
            if (name == "SteamExe") {
                // The launcher's program: its folder is the root.
                if (!path.has_parent_path())
                    continue;
                path = path.parent_path();
            }
            if (path.is_absolute())
                candidates.push_back(std::move(path));
        }
    }
    return candidates;
}

// The root and the libraries that its "libraryfolders.vdf" lists, sorted,
// without exact duplicates.
std::vector<fs::path> steam_libraries(const fs::path& root) {
    // The root is in the list from the start, so its own games are found even when the library
    // file is missing or malformed.
    std::vector<fs::path> libraries{root};
    const auto text = read_small_text_file(root / "steamapps" / "libraryfolders.vdf");
    const auto vdf = text ? tokenize_vdf(*text) : std::nullopt;
    if (const VdfObject* folders = vdf ? vdf_object(*vdf, "libraryfolders") : nullptr) {
        for (const auto& [key, value] : *folders) {
            if (!all_ascii_digits(key))
                continue;
            std::optional<std::string_view> path;
            if (const auto* object = std::get_if<VdfObject>(&value.value))
                path = vdf_string(*object, "path");
            else
                path = std::get<std::string>(value.value);
            if (path && !has_nul(*path) && fs::path(*path).is_absolute())
                libraries.emplace_back(*path);
        }
    }
    std::sort(libraries.begin(), libraries.end());
    libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
    return libraries;
}

bool is_app_manifest_entry(const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    if (path.extension() != ".acf")
        return false;
    const std::string stem = path.stem().native();
    // "appmanifest_" is 12 bytes long, so a stem that passes can be cut at that length in
    // `process_steam_manifest`, where `substr` would throw on a shorter one. A stem of just the
    // prefix passes here and is dropped there, as its empty rest equals no app id.
    if (!base::is_valid_utf8(stem) || stem.size() < 12 || !stem.starts_with(manifest_prefix))
        return false;
    std::error_code error;
    return entry.is_regular_file(error);
}

// The queue is not cleared here: the caller refreshes only when it is empty. Entries left over
// would carry indices into the `installations` that were just cleared.
void refresh(LauncherScan& scan) {
    scan.refreshed_at = scan.sources.clock->mono();
    scan.packages.clear();
    scan.launch_kinds.clear();
    scan.installations.clear();
    scan.titles.clear();
    scan.app_ids.clear();
    scan.appinfo_done = false;

    std::map<fs::path, QueuedManifest> manifests;
    std::set<fs::path> handled_roots;
    for (const fs::path& candidate : steam_root_candidates(*scan.sources.registry)) {
        const auto root = resolve(candidate);
        // Candidates that resolve to the same folder are handled once: `insert` reports false for
        // the second.
        if (!root || !is_existing_directory(*root) || !handled_roots.insert(*root).second)
            continue;
        // The place this root takes in `installations` if it contributes a manifest. It is pushed
        // only then, so a root without manifests leaves the same index to the next one, and the
        // indices stored in manifests stay right.
        const std::size_t index = scan.installations.size();
        bool contributed = false;
        for (const fs::path& library : steam_libraries(*root)) {
            const fs::path steamapps = library / "steamapps";
            std::error_code error;
            fs::directory_iterator entries(steamapps, error);
            if (error)
                continue;
            for (; entries != fs::directory_iterator(); entries.increment(error)) {
                if (error)
                    break;
                if (!is_app_manifest_entry(*entries))
                    continue;
                // Two roots may list the same library. Its manifest is then queued once, keyed by
                // path, with the indices of both, say {0, 1}, so that each root's appinfo file is
                // searched for the app.
                auto [found, added] = manifests.try_emplace(entries->path());
                if (added) {
                    found->second.path = entries->path();
                    found->second.common_dir = steamapps / "common";
                }
                auto& indices = found->second.installation_indices;
                if (std::find(indices.begin(), indices.end(), index) == indices.end())
                    indices.push_back(index);
                contributed = true;
            }
        }
        if (contributed)
            scan.installations.push_back(SteamInstallation{*root / "appcache" / "appinfo.vdf", {}});
    }
    // The map yields the manifests in path order, so unchanged files are recorded in the same
    // order on each refresh; the lookup's tie rule depends on that order.
    for (auto& [path, manifest] : manifests) scan.queue.push_back(std::move(manifest));

    // Epic's manifests, by name: directory order means nothing here.
    const auto program_data = scan.sources.known_folders->program_data();
    if (!program_data)
        return;
    std::error_code error;
    fs::directory_iterator entries(
        *program_data / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests", error);
    if (error)
        return;
    std::vector<fs::path> epic;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        if (entries->path().extension() == ".item")
            epic.push_back(entries->path());
    }
    std::sort(epic.begin(), epic.end());
    // An absent `common_dir` is what marks an Epic manifest when the queue is drained.
    for (fs::path& path : epic) scan.queue.push_back({std::move(path), std::nullopt, {}});
}

void process_steam_manifest(LauncherScan& scan, const QueuedManifest& manifest) {
    const auto text = read_small_text_file(manifest.path);
    const auto vdf = text ? tokenize_vdf(*text) : std::nullopt;
    const VdfObject* state = vdf ? vdf_object(*vdf, "AppState") : nullptr;
    if (!state)
        return;
    const auto appid_text = vdf_string(*state, "appid");
    if (!appid_text || !all_ascii_digits(*appid_text))
        return;
    // "appmanifest_10.acf" must say "10", not "010".
    const std::string stem = manifest.path.stem().native();
    if (!base::is_valid_utf8(stem) || stem.substr(manifest_prefix.size()) != *appid_text)
        return;
    const auto installdir = vdf_string(*state, "installdir");
    if (!installdir)
        return;
    const auto directory = join_inside(*manifest.common_dir, *installdir);
    if (!directory || !is_existing_directory(*directory))
        return;

    // Only digits get this far, so the conversion can fail only by overflow: 4294967296 does not
    // fit 32 bits. Such an app is still recorded as a package below, but without an entry in
    // `apps` it gains nothing from the appinfo phase.
    std::uint32_t appid = 0;
    const char* end = appid_text->data() + appid_text->size();
    const auto [stop, error] = std::from_chars(appid_text->data(), end, appid);
    if (error == std::errc() && stop == end) {
        const auto title = accept_title(vdf_string(*state, "name"));
        for (const std::size_t index : manifest.installation_indices) {
            if (index < scan.installations.size())
                scan.installations[index].apps[appid][*directory] = title;
        }
    }
    scan.packages.push_back({*directory, std::string(steam_installed_package)});
}

void process_epic_manifest(LauncherScan& scan, const QueuedManifest& manifest) {
    const auto text = read_small_text_file(manifest.path);
    if (!text)
        return;
    const auto epic = deserialize_epic_manifest(*text);
    if (!epic || epic->bIsIncompleteInstall)
        return;
    if (has_nul(epic->InstallLocation) || !fs::path(epic->InstallLocation).is_absolute())
        return;
    const auto directory = resolve(epic->InstallLocation);
    if (!directory || !is_existing_directory(*directory))
        return;
    // A missing launch executable drops the whole manifest, so not even the package is recorded.
    const auto launch = join_inside(*directory, epic->LaunchExecutable);
    if (!launch || !is_existing_file(*launch))
        return;

    // Entries outside the "games" category still count as installed packages, but get neither a
    // title nor a launch kind here.
    const auto& categories = epic->AppCategories;
    if (std::find(categories.begin(), categories.end(), "games") != categories.end()) {
        if (auto title = accept_title(epic->DisplayName))
            scan.titles[*directory] = std::move(*title);
        // The title is read back from the map because a refused `DisplayName` leaves in place one
        // that an earlier manifest gave for the same directory.
        const auto stored = scan.titles.find(*directory);
        const std::optional<std::string_view> title =
            stored == scan.titles.end() ? std::nullopt
                                        : std::optional<std::string_view>(stored->second);
        if (!is_host_process_name(*launch, title))
            scan.launch_kinds[*launch] = std::string(epic_launch_executable);
    }
    scan.packages.push_back({*directory, std::string(epic_installed_package)});
}

void run_appinfo_phase(LauncherScan& scan) {
    for (const SteamInstallation& installation : scan.installations) {
        std::set<std::uint32_t> wanted;
        for (const auto& [appid, _] : installation.apps) wanted.insert(appid);
        for (const SteamAppLaunch& entry :
             read_appinfo_launches(installation.appinfo_path, wanted)) {
            const auto app = installation.apps.find(entry.appid);
            if (app == installation.apps.end())
                continue;
            for (const auto& [directory, manifest_title] : app->second) {
                // An app's launch entries are tried against each directory its manifests gave. One
                // that does not exist there is skipped before the title and app id are stored, so
                // a game with no launch executable on disk gains nothing from this phase.
                const auto launch = join_inside(directory, entry.executable);
                if (!launch || !is_existing_file(*launch))
                    continue;
                scan.app_ids[directory] = entry.appid;
                // The name from appinfo goes before the manifest's title. When several entries
                // share a directory, the last one written stands.
                const std::optional<std::string>& title = entry.name ? entry.name : manifest_title;
                if (title)
                    scan.titles[directory] = *title;
                if (is_existing_file(*launch) && !is_host_process_name(*launch, title))
                    scan.launch_kinds[*launch] = std::string(steam_launch_executable);
            }
        }
    }
}

// A scan that failed midway holds a partial picture: it starts again from
// nothing, the next step refreshing it from the launchers' files.
void start_over(LauncherScan& scan) {
    // The new scan takes over `sources`, so it keeps reading the same registry, folders and clock.
    // Its `refreshed_at` is empty, which makes the next step refresh at once.
    scan = LauncherScan(scan.sources);
}

application_metadata::LauncherSample sample_locked(
    LauncherScan& scan, bool foreground_only,
    const application_metadata::EvidenceSources& sources) {
    if (!foreground_only)
        advance_library_scan(scan);
    application_metadata::LauncherSample sample;
    sample.foreground_pid = sources.foreground();
    if (foreground_only) {
        if (sample.foreground_pid != 0) {
            if (auto record = application_metadata::describe_foreground_process(
                    sample.foreground_pid, scan, sources))
                sample.processes.push_back(std::move(*record));
        }
    } else {
        sample.processes = application_metadata::visible_window_processes(scan, sources);
    }
    const std::uint32_t again = sources.foreground();
    sample.foreground_stable = again != 0 && again == sample.foreground_pid;
    return sample;
}

}  // namespace

ScanSources ScanSources::system() {
    return {&platform::system_registry(), &platform::system_known_folders(), &base::system_clock()};
}

// The scan keeps bare pointers to its sources, so those objects must outlive every holder of the
// shared scan.
SharedLauncherScan make_shared_launcher_scan(ScanSources sources) {
    return std::make_shared<base::Guarded<LauncherScan>>(std::in_place, sources);
}

void advance_library_scan(LauncherScan& scan) {
    // Both conditions matter: a refresh clears the picture, so a queue that takes longer than the
    // interval to drain is finished first.
    if (scan.queue.empty() &&
        (!scan.refreshed_at || scan.sources.clock->mono() - *scan.refreshed_at >= refresh_interval))
        refresh(scan);

    // With 300 manifests queued, the steps read 128, 128 and 44, and the third goes straight on to
    // the appinfo phase below.
    for (std::size_t processed = 0; processed < manifests_per_step && !scan.queue.empty();
         ++processed) {
        const QueuedManifest manifest = std::move(scan.queue.front());
        scan.queue.pop_front();
        if (manifest.common_dir)
            process_steam_manifest(scan, manifest);
        else
            process_epic_manifest(scan, manifest);
    }

    if (scan.queue.empty() && !scan.appinfo_done) {
        scan.appinfo_done = true;
        run_appinfo_phase(scan);
    }
}

void scan_step_task(const SharedLauncherScan& scan) {
    // The guard is declared outside the `try`, so the handler still holds the lock when it starts
    // the scan over and no other user sees the half-built picture.
    auto guard = scan->lock();
    if (guard.poisoned())
        return;
    try {
        advance_library_scan(*guard);
    } catch (const std::exception&) {
        start_over(*guard);
    }
}

base::Result<application_metadata::LauncherSample> scan_and_sample_task(
    const SharedLauncherScan& scan, bool foreground_only,
    const application_metadata::EvidenceSources& sources) {
    auto guard = scan->lock();
    if (guard.poisoned())
        return base::fail(std::string(launcher_evidence_unavailable));
    try {
        return sample_locked(*guard, foreground_only, sources);
    } catch (const std::exception&) {
        // A failure while describing processes lands here too, so the scan is rebuilt even if its
        // own step went well.
        start_over(*guard);
        return base::fail(std::string(launcher_evidence_unavailable));
    }
}

base::Result<application_metadata::LauncherSample> scan_and_sample_task(
    const SharedLauncherScan& scan, bool foreground_only) {
    return scan_and_sample_task(scan, foreground_only,
                                application_metadata::EvidenceSources::system());
}

std::optional<LauncherEvidence> lookup_launcher_evidence(const LauncherScan& scan,
                                                         const std::filesystem::path& executable) {
    // The picture is keyed by resolved paths, so the executable must be resolved as well, or a
    // link to it would match nothing.
    const auto path = resolve(executable);
    if (!path)
        return std::nullopt;

    // With packages "/games" (2 components, counting the root) and "/games/tool" (3),
    // "/games/tool/run.exe" belongs to the second. The candidates are all ancestors of one path,
    // so equal depth means the same directory, and `>=` lets the later record win.
    const InstalledPackage* best = nullptr;
    std::size_t best_depth = 0;
    for (const InstalledPackage& package : scan.packages) {
        if (!is_component_prefix(package.path, *path))
            continue;
        const std::size_t depth = component_count(package.path);
        if (!best || depth >= best_depth) {
            best = &package;
            best_depth = depth;
        }
    }

    LauncherEvidence evidence;
    // Title and app id come from the package's directory even when the kind below comes from the
    // launch map, so a launch executable carries them as well.
    if (best) {
        if (const auto title = scan.titles.find(best->path); title != scan.titles.end())
            evidence.title = title->second;
        if (const auto appid = scan.app_ids.find(best->path); appid != scan.app_ids.end())
            evidence.steam_app_id = appid->second;
    }
    if (const auto launch = scan.launch_kinds.find(*path); launch != scan.launch_kinds.end()) {
        evidence.kind = launch->second;
        evidence.is_launch_executable = true;
    } else if (best) {
        evidence.kind = best->kind;
    } else {
        return std::nullopt;
    }
    return evidence;
}

}  // namespace launcher_libraries
