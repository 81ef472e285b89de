// The game catalog in "recognition.sqlite": four tables that hold no catalog
// or exactly one, replaced as a whole. The three storage steps of the
// catalog refresh (the start-up load, recording the check time after the
// service confirmed the stored copy, storing a download) and the reader that
// turns the tables back into a `GameCatalog`.
//
// Each step opens the database afresh at the path it is given, works inside
// one "BEGIN IMMEDIATE" transaction, closes the connection and returns its
// value or one sentence for the catalog status. Every failure before the
// commit rolls back, so a catalog is never left half written, and stored
// rows that cannot be read back are never overwritten. Each step is recorded
// as an operation ("catalog.load" or "catalog.persist", with its opening as
// "sqlite.open").
//
// Callers: the catalog refresh, one step at a time. Everything here blocks
// on SQLite and the file system: blocking pool only. No locks of its own;
// the database's write lock is shared with game recognition's writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/game_catalog/document.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace game_catalog {

inline constexpr std::string_view kValuesUnreadable =
    "Catalog database values could not be read; original retained.";
inline constexpr std::string_view kSnapshotNotLoaded = "Catalog snapshot could not be loaded.";
inline constexpr std::string_view kCheckNotSaved = "Catalog check timestamp could not be saved.";
inline constexpr std::string_view kUnchangedWithoutCopy =
    "Catalog returned unchanged without a persisted copy; retry available.";
inline constexpr std::string_view kCheckNotCommitted =
    "Catalog check timestamp could not be committed.";
inline constexpr std::string_view kFormatNotRecognized = "Catalog format not recognized.";
inline constexpr std::string_view kNotSaved = "Catalog could not be saved.";
inline constexpr std::string_view kNotCommitted = "Catalog could not be committed.";

// The stored catalog read inside an open write transaction of the
// recognition database; nothing when none is stored. Any row that cannot be
// read back exactly (a wrong type, an out-of-range integer, text that is not
// UTF-8, an unknown platform or kind) gives kValuesUnreadable. Changes
// nothing.
base::Result<std::optional<GameCatalog>> load_catalog(sqlite::Transaction& transaction);

// The start-up load: the stored catalog, nothing, or a sentence. Recorded as
// "catalog.load".
base::Result<std::optional<GameCatalog>> load_stored_catalog(const std::filesystem::path& database);

// Records `checked_at_ms` as the stored catalog's check time. Without a
// stored catalog nothing changes and the result is kUnchangedWithoutCopy.
// Recorded as "catalog.persist".
base::Status save_checked_at(const std::filesystem::path& database, std::uint64_t checked_at_ms);

// Replaces the stored catalog by `catalog`, refused with kFormatNotRecognized
// before the database is touched when it has no index. Recorded as
// "catalog.persist".
base::Status persist_catalog(const std::filesystem::path& database, const GameCatalog& catalog);

}  // namespace game_catalog
