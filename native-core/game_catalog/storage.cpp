/*
 * Reads and writes one game catalog as rows of four SQLite tables. Each public step passes a
 * private `*_step` function to `measured`, which records its outcome; the step opens the store,
 * begins a write transaction, does its work and commits last. `read_tables` and `write_tables`
 * mirror each other: lists keep their order through position columns numbered on write and sorted
 * on read. The steps share no state in memory, and the first failure met decides the sentence
 * returned.
 */
#include "native-core/game_catalog/storage.hpp"

#include <limits>
#include <string>
#include <utility>

#include "native-core/base/text.hpp"
#include "native-core/operations.hpp"
#include "native-core/recognition_store.hpp"
#include "native-core/sqlite/rows.hpp"

namespace game_catalog {

namespace {

using operations::Operation;
using operations::Outcome;

// The metadata row has the fixed id 1, so its presence alone decides whether a catalog is stored.
// The column order must match the indexes 0 to 5 used in `read_tables`.
constexpr std::string_view kSelectMetadata =
    "SELECT version, etag, checked_at_ms, source, fetched_at, attribution FROM catalog_metadata "
    "WHERE id=1";
constexpr std::string_view kSelectEntries =
    "SELECT platform, name, title, kind FROM catalog_entries ORDER BY position";
constexpr std::string_view kSelectAliasTitles =
    "SELECT position, title FROM catalog_alias_titles ORDER BY position";
// Run once per alias title, with ?1 set to that title's position.
constexpr std::string_view kSelectAliasNames =
    "SELECT name FROM catalog_aliases WHERE title_position=?1 ORDER BY position";
constexpr std::string_view kUpdateCheckedAt =
    "UPDATE catalog_metadata SET checked_at_ms=?1 WHERE id=1";
// Four statements in one string, so it goes through `exec` instead of a prepared statement. Alias
// names go before the titles they refer to.
constexpr std::string_view kDeleteAll =
    "DELETE FROM catalog_aliases; DELETE FROM catalog_alias_titles; DELETE FROM catalog_entries; "
    "DELETE FROM catalog_metadata;";
constexpr std::string_view kInsertMetadata =
    "INSERT INTO catalog_metadata(id, version, etag, checked_at_ms, source, fetched_at, "
    "attribution) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kInsertEntry =
    "INSERT INTO catalog_entries(position, platform, name, title, kind) VALUES (?1, ?2, ?3, ?4, "
    "?5)";
constexpr std::string_view kInsertAliasTitle =
    "INSERT INTO catalog_alias_titles(position, title) VALUES (?1, ?2)";
constexpr std::string_view kInsertAliasName =
    "INSERT INTO catalog_aliases(title_position, position, name) VALUES (?1, ?2, ?3)";

// Folds every read failure into one sentence, so the underlying SQLite error is not passed on.
base::Result<std::optional<GameCatalog>> unreadable() {
    return base::fail(std::string(kValuesUnreadable));
}

// Reads the metadata first, then the entries, then each alias title with its names nested inside.
// Any failure discards what was gathered so far, so a caller gets a whole catalog, nothing, or an
// error.
base::Result<std::optional<GameCatalog>> read_tables(sqlite::Connection& connection) {
    auto metadata = connection.prepare(kSelectMetadata);
    if (!metadata)
        return unreadable();
    auto first = sqlite::first_row(*metadata, [](sqlite::Reader& meta) {
        GameCatalog catalog;
        catalog.version = meta.uint8(0);
        catalog.etag = meta.optional_text(1);
        catalog.checked_at_ms = meta.uint64(2);
        catalog.source = meta.text(3);
        catalog.fetched_at = meta.uint64(4);
        catalog.attribution = meta.text(5);
        return catalog;
    });
    if (!first)
        return unreadable();
    // The outer result tells whether the read worked, the inner optional whether a row exists.
    // Without a metadata row the other three tables are not looked at.
    if (!*first)
        return std::optional<GameCatalog>{};
    GameCatalog catalog = std::move(**first);

    auto entries = connection.prepare(kSelectEntries);
    if (!entries)
        return unreadable();
    const auto entries_read = sqlite::for_each_row(*entries, [&](const sqlite::Statement& row) {
        sqlite::Reader reader(row);
        CatalogEntry& entry = catalog.entries.emplace_back();
        // The last argument only fills the field when the text does not parse; the failure itself
        // reaches the caller through `reader.status()`.
        entry.platform = reader.parsed(0, parse_platform, CatalogPlatform::windows);
        entry.name = reader.text(1);
        entry.title = reader.text(2);
        entry.kind = reader.parsed(3, parse_kind, entry.kind);
        return reader.status();
    });
    if (!entries_read)
        return unreadable();

    auto titles = connection.prepare(kSelectAliasTitles);
    // Prepared once and rebound for each title inside the loop below, which saves preparing it
    // again per alias.
    auto names = connection.prepare(kSelectAliasNames);
    if (!titles || !names)
        return unreadable();
    const auto aliases_read = sqlite::for_each_row(*titles, [&](const sqlite::Statement& row) {
        sqlite::Reader reader(row);
        CatalogAlias& alias = catalog.aliases.emplace_back();
        const std::int64_t position = reader.int64(0);
        alias.title = reader.text(1);
        // Checked before `position` is used, so a position that could not be read never selects
        // names.
        if (auto status = reader.status(); !status)
            return status;
        if (auto bound = sqlite::rebind(*names, {position}); !bound)
            return bound;
        // Nothing is appended to `catalog.aliases` while this inner loop runs, so the reference
        // `alias` stays valid.
        return sqlite::for_each_row(*names, [&](const sqlite::Statement& name_row) {
            sqlite::Reader name_reader(name_row);
            alias.names.push_back(name_reader.text(0));
            return name_reader.status();
        });
    });
    if (!aliases_read)
        return unreadable();
    return catalog;
}

// Deletes the stored catalog and inserts `catalog` in its place, all inside
// the caller's transaction; false at the first statement that fails.
bool write_tables(sqlite::Connection& connection, const GameCatalog& catalog) {
    // Must come first: the new rows reuse id 1 and the positions from 0 that the old rows hold.
    if (!connection.exec(kDeleteAll))
        return false;

    auto metadata = connection.prepare(kInsertMetadata);
    // The chain stops at the first failed bind, so the insert runs only with all its values in
    // place. Parameters count from 1, while the columns read back count from 0.
    if (!metadata || !metadata->bind_int64(1, catalog.version) ||
        !metadata->bind_optional_text(2, catalog.etag) ||
        !metadata->bind_uint64(3, catalog.checked_at_ms) ||
        !metadata->bind_text(4, catalog.source) || !metadata->bind_uint64(5, catalog.fetched_at) ||
        !metadata->bind_text(6, catalog.attribution) || !metadata->run()) {
        return false;
    }

    auto entry = connection.prepare(kInsertEntry);
    if (!entry)
        return false;
    std::uint64_t position = 0;
    for (const CatalogEntry& e : catalog.entries) {
        // The statement is reused, so it is reset before new values are bound. `position++`
        // numbers the entries in list order: three entries get 0, 1 and 2.
        if (!entry->reset() || !entry->bind_uint64(1, position++) ||
            !entry->bind_text(2, platform_text(e.platform)) || !entry->bind_text(3, e.name) ||
            !entry->bind_text(4, e.title) || !entry->bind_text(5, kind_text(e.kind)) ||
            !entry->run()) {
            return false;
        }
    }

    auto title = connection.prepare(kInsertAliasTitle);
    auto name = connection.prepare(kInsertAliasName);
    if (!title || !name)
        return false;
    // Links names to their title, so it is bound in both inserts and moves on only after the
    // alias's last name. The second alias with two names gives title 1 and name rows (1, 0) and
    // (1, 1).
    std::uint64_t alias_position = 0;
    for (const CatalogAlias& alias : catalog.aliases) {
        if (!title->reset() || !title->bind_uint64(1, alias_position) ||
            !title->bind_text(2, alias.title) || !title->run()) {
            return false;
        }
        std::uint64_t name_position = 0;
        for (const std::string& text : alias.names) {
            if (!name->reset() || !name->bind_uint64(1, alias_position) ||
                !name->bind_uint64(2, name_position++) || !name->bind_text(3, text) ||
                !name->run()) {
                return false;
            }
        }
        ++alias_position;
    }
    return true;
}

// Runs one step as the operation `operation`: "failure" exactly when the
// step returns a sentence (or never returns).
template <class Step>
auto measured(Operation operation, Step step) {
    // Begun before the step runs, so the time spent opening the database and waiting for its lock
    // falls inside the measurement.
    auto measurement = operations::begin_operation(operation);
    auto result = step();
    // Only the result itself counts: a load that finds no stored catalog still holds a value and
    // is a success.
    operations::finish_operation(std::move(measurement),
                                 result ? Outcome::Success : Outcome::Failure);
    return result;
}

// Uses a write transaction although it only reads, because `load_catalog` works on one. A catalog
// that was read is still dropped if the commit fails.
base::Result<std::optional<GameCatalog>> load_step(const std::filesystem::path& database) {
    auto store = operations::open_recognition_store(database);
    if (!store)
        return base::fail(std::move(store).error());
    auto transaction = recognition_store::begin_write(*store);
    if (!transaction)
        return base::fail(std::move(transaction).error());
    auto catalog = load_catalog(*transaction);
    if (!catalog)
        return catalog;
    if (!transaction->commit())
        return base::fail(std::string(kSnapshotNotLoaded));
    return catalog;
}

base::Status save_checked_at_step(const std::filesystem::path& database,
                                  std::uint64_t checked_at_ms) {
    auto store = operations::open_recognition_store(database);
    if (!store)
        return base::fail(std::move(store).error());
    auto transaction = recognition_store::begin_write(*store);
    if (!transaction)
        return base::fail(std::move(transaction).error());
    sqlite::Connection& connection = transaction->connection();
    auto update = connection.prepare(kUpdateCheckedAt);
    if (!update || !update->bind_uint64(1, checked_at_ms) || !update->run())
        return base::fail(std::string(kCheckNotSaved));
    // The update matches no row when no catalog is stored, which SQLite reports as 0 changes and
    // not as an error. Writing the same time again still counts as 1.
    if (connection.changes() != 1)
        return base::fail(std::string(kUnchangedWithoutCopy));
    if (!transaction->commit())
        return base::fail(std::string(kCheckNotCommitted));
    return base::ok();
}

// The format check comes before the store is opened. The stored rows are then read in the same
// transaction that replaces them, so no other writer can change them between the check and the
// delete.
base::Status persist_step(const std::filesystem::path& database, const GameCatalog& catalog) {
    if (!has_index(catalog))
        return base::fail(std::string(kFormatNotRecognized));
    auto store = operations::open_recognition_store(database);
    if (!store)
        return base::fail(std::move(store).error());
    auto transaction = recognition_store::begin_write(*store);
    if (!transaction)
        return base::fail(std::move(transaction).error());
    // Rows that cannot be read back are somebody's data this program does
    // not understand: they are kept, never overwritten.
    if (auto current = load_catalog(*transaction); !current)
        return base::fail(std::move(current).error());
    // Returning here leaves the transaction uncommitted, which also undoes the deletes and keeps
    // the previous catalog.
    if (!write_tables(transaction->connection(), catalog))
        return base::fail(std::string(kNotSaved));
    if (!transaction->commit())
        return base::fail(std::string(kNotCommitted));
    return base::ok();
}

}  // namespace

// Leaves the commit to the caller, so a step can read and then write under one lock.
base::Result<std::optional<GameCatalog>> load_catalog(sqlite::Transaction& transaction) {
    return read_tables(transaction.connection());
}

base::Result<std::optional<GameCatalog>> load_stored_catalog(
    const std::filesystem::path& database) {
    return measured(Operation::CatalogLoad, [&] { return load_step(database); });
}

// The step runs before `measured` returns, so capturing the arguments by reference is sound.
base::Status save_checked_at(const std::filesystem::path& database, std::uint64_t checked_at_ms) {
    return measured(Operation::CatalogPersist,
                    [&] { return save_checked_at_step(database, checked_at_ms); });
}

base::Status persist_catalog(const std::filesystem::path& database, const GameCatalog& catalog) {
    return measured(Operation::CatalogPersist, [&] { return persist_step(database, catalog); });
}

}  // namespace game_catalog
