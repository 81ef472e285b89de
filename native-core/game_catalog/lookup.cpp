/*
 * Turns an executable path into a lower-case, forward-slash key and finds the catalog title and
 * kind whose name is the longest matching tail of that key. Two process-wide cells carry state
 * between threads: the index that matching reads and the status text, each swapped in whole by the
 * functions at the end. Process matching reads the executable's metadata first, then weighs
 * launcher evidence, the catalog and the gameplay rule in that order, a later source replacing an
 * earlier one. Until an index is published, the catalog step finds nothing and the other sources
 * still work.
 */
#include "native-core/game_catalog/lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "native-core/application_metadata/evidence.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/platform/process_list.hpp"

namespace game_catalog {

namespace {

// One process-wide value behind a reader-writer lock. A reader or writer
// that fails while holding the lock marks the value poisoned: from then on
// reads give nothing and writes are dropped.
template <class T>
class SharedCell {
  public:
    // Runs `read` on the value under the read lock; nothing when poisoned.
    template <class F>
    auto read(F read) -> decltype(read(std::declval<const T&>())) {
        std::shared_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_relaxed))
            return {};
        try {
            return read(value_);
        } catch (...) {
            // Readers share the lock, so several may set or test this flag at once; that is why it
            // is atomic. Relaxed order is enough because a writer's exclusive lock already orders
            // it after earlier readers.
            poisoned_.store(true, std::memory_order_relaxed);
            return {};
        }
    }

    // Replaces the value unless poisoned; the old one is dropped after the
    // lock is released.
    void replace(T value) {
        {
            std::unique_lock lock(mutex_);
            if (poisoned_.load(std::memory_order_relaxed))
                return;
            // The swap leaves the old value in the parameter, which outlives the inner block, so
            // freeing a large index does not keep readers waiting.
            std::swap(value_, value);
        }
    }

  private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// Holds nullopt until the first publish. `publish_catalog` takes a real index, so a published one
// can be replaced but not withdrawn.
SharedCell<std::optional<CatalogIndex>>& published_index() {
    static SharedCell<std::optional<CatalogIndex>> cell;
    return cell;
}

SharedCell<std::optional<std::string>>& status_cell() {
    static SharedCell<std::optional<std::string>> cell;
    return cell;
}

// Written in lower case with "/" because it is searched for only after the key has been normalised
// that way.
constexpr std::string_view kMacBundleTail = ".app/contents/macos/";

// The name is left out on purpose: items filed under one file name may differ in their path tails
// and still mean the same application.
bool same_pair(const IndexItem& a, const IndexItem& b) {
    return a.kind == b.kind && a.title == b.title;
}

// Whether `key` is `name`, or ends with "/" and `name`.
bool key_matches(std::string_view key, std::string_view name) {
    if (key == name)
        return true;
    // The size test keeps the subtraction from wrapping, and the "/" test stops matches inside a
    // component. For key "c:/bigfoo/a.exe" and name "foo/a.exe", index 15 - 9 - 1 = 5 holds "g",
    // so there is no match.
    return key.size() > name.size() && key.ends_with(name) &&
           key[key.size() - name.size() - 1] == '/';
}

}  // namespace

std::optional<std::string> catalog_key(CatalogPlatform platform, std::string_view path) {
    if (!base::is_valid_utf8(path))
        return std::nullopt;
    // Usable entries are already lower case under the same full Unicode rule, so plain byte
    // comparison suffices later.
    std::string key = base::to_lower_full(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    if (platform == CatalogPlatform::windows)
        return key;
    const auto bundle = key.find(kMacBundleTail);
    if (bundle == std::string::npos)
        return std::nullopt;
    // Cuts at the bundle, so "/Applications/Foo.app/Contents/MacOS/Foo" gives
    // "/applications/foo.app" and the file name looked up is "foo.app", not the inner executable.
    key.resize(bundle + std::string_view(".app").size());
    return key;
}

std::optional<CatalogMatch> lookup_entry(const CatalogIndex& index, CatalogPlatform platform,
                                         std::string_view key) {
    const std::vector<IndexItem>* items = index.find(platform, file_name_of(key));
    if (items == nullptr)
        return std::nullopt;
    // A bare file name may only match while every item under it agrees.
    const bool one_pair = std::all_of(items->begin(), items->end(), [&](const IndexItem& item) {
        return same_pair(item, items->front());
    });

    const IndexItem* best = nullptr;
    bool tie_disagrees = false;
    for (const IndexItem& item : *items) {
        if (!key_matches(key, item.name))
            continue;
        // With "game.exe" as title A and "foo/game.exe" as title B, the bare name is ambiguous and
        // skipped: "c:/foo/game.exe" gives B, "c:/bar/game.exe" gives nothing.
        if (!one_pair && item.name.find('/') == std::string::npos)
            continue;
        if (best == nullptr || item.name.size() > best->name.size()) {
            best = &item;
            // A longer name outranks the earlier tie, so a disagreement among shorter names no
            // longer counts.
            tie_disagrees = false;
        } else if (item.name.size() == best->name.size() && !same_pair(item, *best)) {
            // Two matching names of equal length are the same tail of the key, so this means
            // duplicate entries with different titles or kinds. Picking either would depend on
            // document order.
            tie_disagrees = true;
        }
    }
    if (best == nullptr || tie_disagrees)
        return std::nullopt;
    return CatalogMatch{.title = best->title, .kind = best->kind};
}

std::optional<CatalogMatch> match_executable(std::string_view path) {
    // The key is built before the lock is taken, which keeps the locked part down to the lookup
    // and the title copy.
    const auto key = catalog_key(CatalogPlatform::windows, path);
    if (!key)
        return std::nullopt;
    return published_index().read(
        [&](const std::optional<CatalogIndex>& index) -> std::optional<CatalogMatch> {
            if (!index)
                return std::nullopt;
            return lookup_entry(*index, CatalogPlatform::windows, *key);
        });
}

std::optional<application_metadata::ProcessEvidence> match_process(
    const platform::ProcessInfo& process, const launcher_libraries::LauncherScan& scan,
    const application_metadata::EvidenceSources& sources) {
    using application_metadata::ApplicationEvidence;
    using application_metadata::combine_evidence;
    // These cheap tests come before the blocking metadata read, and the last one makes the
    // dereference below valid.
    if (process.pid == sources.own_pid || process.start_time == 0 || !process.executable)
        return std::nullopt;
    const std::filesystem::path& path = *process.executable;
    // The client executable and look-alikes of the gameplay executable
    // give no metadata, so they end here.
    auto metadata = application_metadata::read_executable_metadata(path, sources.riot);
    if (!metadata)
        return std::nullopt;

    std::optional<ApplicationEvidence> evidence;
    bool final = false;
    if (const auto launcher = launcher_libraries::lookup_launcher_evidence(scan, path)) {
        evidence = combine_evidence(ApplicationEvidence(*launcher), *metadata);
        // Launcher evidence with either flag set settles the matter and the catalog is not asked.
        // Weaker evidence is kept as a fallback that a catalog match may replace.
        final = evidence->is_launch_executable || evidence->metadata_confirmed;
        if (!final) {
            evidence->is_launch_executable = false;
            evidence->metadata_confirmed = false;
        }
    }
    if (!final) {
        if (const auto match = match_executable(path.native())) {
            ApplicationEvidence catalog;
            // A launcher match passes on only its kind, without title or launch flag, so the test
            // after combining must accept that kind by itself.
            if (match->kind == CatalogKind::launcher) {
                catalog.kind = application_metadata::catalog_launcher;
            } else {
                catalog.kind = application_metadata::catalog_executable;
                catalog.title = match->title;
                catalog.is_launch_executable = true;
            }
            catalog = combine_evidence(std::move(catalog), *metadata);
            // Catalog evidence that the helper veto weakened is dropped in
            // favour of whatever the launchers said.
            if (catalog.is_launch_executable || catalog.metadata_confirmed ||
                catalog.kind == application_metadata::catalog_launcher)
                evidence = std::move(catalog);
        }
    }
    // Runs last and regardless of `final`, so this rule overrides both launcher and catalog
    // evidence.
    if (application_metadata::is_tft_gameplay_name(metadata->executable)) {
        // Metadata exists for that name only when the file is the genuine
        // gameplay executable of an installed product.
        ApplicationEvidence riot;
        riot.kind = application_metadata::riot_gameplay;
        riot.title = std::string(application_metadata::tft_title);
        riot.is_launch_executable = true;
        evidence = std::move(riot);
    }
    // Evidence may be empty here: a process with readable metadata is still reported when no
    // source recognised it. The metadata is moved only now, after its last use above.
    return application_metadata::ProcessEvidence{process.name, process.start_time, process.pid,
                                                 std::move(*metadata), std::move(evidence)};
}

std::optional<application_metadata::ProcessEvidence> match_process(
    const platform::ProcessInfo& process, const launcher_libraries::LauncherScan& scan) {
    return match_process(process, scan, application_metadata::EvidenceSources::system());
}

}  // namespace game_catalog

namespace services {

void publish_catalog(game_catalog::CatalogIndex index) {
    game_catalog::published_index().replace(std::move(index));
}

void set_catalog_status(std::optional<std::string> status) {
    if (status) {
        // The line is built whole and written in one call, before the text is moved into the cell.
        // It is printed even if the cell is poisoned and drops the value.
        const std::string line = fmt::format("Game catalog persistence: {}\n", *status);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    game_catalog::status_cell().replace(std::move(status));
}

// A poisoned cell also yields nullopt, so callers cannot tell it from a cleared status.
std::optional<std::string> catalog_status() {
    return game_catalog::status_cell().read(
        [](const std::optional<std::string>& status) { return status; });
}

}  // namespace services
