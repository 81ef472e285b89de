// Is this executable a known game or launcher, and under which title? The
// lookup key of an executable path, the matching rule over a catalog index,
// and the two process-wide values through which the catalog refresh hands
// its results to the rest of the program: the published index (read by
// executable matching) and the catalog status text (read by the
// classification pass).
//
// Callers: process evidence and the presentation of running processes
// (`match_executable`, from runtime workers and the blocking pool), the
// classification pass (`services::catalog_status`), and the catalog refresh,
// the only writer of both values.
//
// Locks: the published index and the status each sit behind their own
// reader-writer lock, created on first use. A reader holds its lock for one
// lookup and one title copy; the refresh holds a write lock only to swap a
// value. Neither lock is ever taken while holding the other. A lock whose
// holder failed counts as poisoned from then on: reads give nothing and
// writes are dropped, without failing the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native-core/game_catalog/document.hpp"

namespace platform {
struct ProcessInfo;
}
namespace launcher_libraries {
struct LauncherScan;
}
namespace application_metadata {
struct ProcessEvidence;
struct EvidenceSources;
}  // namespace application_metadata

namespace game_catalog {

// What matched: a copy of the entry's title, and its kind.
struct CatalogMatch {
    std::string title;
    CatalogKind kind = CatalogKind::game;

    bool operator==(const CatalogMatch&) const = default;
};

// The lookup key of an executable path on `platform`: the path lower-cased
// (full Unicode lower-casing) with every "\" turned into "/". On macos only
// the part up to and including ".app" of the first ".app/contents/macos/"
// is kept, and a path without it has no key. A path that is not UTF-8 has
// no key.
std::optional<std::string> catalog_key(CatalogPlatform platform, std::string_view path);

// The matching rule over one index. An item matches when the key equals its
// name or ends with "/" and its name, and either its name holds a "/" or
// every item under the key's file name agrees on title and kind. Among the
// matches the longest name wins; a tie that disagrees is no match.
std::optional<CatalogMatch> lookup_entry(const CatalogIndex& index, CatalogPlatform platform,
                                         std::string_view key);

// The title and kind of an executable by its full path, from the published
// index; nothing before an index is published.
std::optional<CatalogMatch> match_executable(std::string_view path);

// One running process of the process list as game recognition sees it
// (application_metadata/evidence.hpp): its metadata and the strongest
// evidence of the locked launcher scan, the catalog and the Teamfight
// Tactics rule. Nothing for this program's own process, an unknown start
// time or executable, or an executable that gives no metadata. Blocking.
std::optional<application_metadata::ProcessEvidence> match_process(
    const platform::ProcessInfo& process, const launcher_libraries::LauncherScan& scan);
std::optional<application_metadata::ProcessEvidence> match_process(
    const platform::ProcessInfo& process, const launcher_libraries::LauncherScan& scan,
    const application_metadata::EvidenceSources& sources);

}  // namespace game_catalog

namespace services {

// Replaces the published catalog index. Only the catalog refresh calls it.
void publish_catalog(game_catalog::CatalogIndex index);

// Sets the catalog status to the sentence of the storage step that failed
// last, or clears it. A sentence is also written to standard error as one
// line, "Game catalog persistence: " and the sentence.
void set_catalog_status(std::optional<std::string> status);

// A copy of the catalog status, or nothing.
std::optional<std::string> catalog_status();

}  // namespace services
