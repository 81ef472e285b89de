// "recognition.sqlite": what game recognition learns and what the game
// catalog downloads. This module owns the file's schema and the one way into
// it, `RecognitionStore`: a checked read-write connection, opened anew for
// every load or write, used for one transaction and dropped.
//
// Every opening first inspects the file read-only. A file left with a hot
// rollback journal by an interrupted write is only rolled back in place after
// the rollback has been rehearsed on a copy that came back whole, and after
// both files proved unchanged across the rehearsal. A missing file is created
// through a temporary sibling. A refused file is never written.
//
// Callers: game recognition (loading and writing its snapshot) and the game
// catalog (storing a catalog, saving its check time). Everything here blocks
// on the file system and SQLite: call it on the blocking pool.
//
// Locks: one process-wide mutex serialises openings. A process holds its
// POSIX file locks per file, not per descriptor, so closing any descriptor of
// the database drops the locks that SQLite keeps for this process's other
// connections; the raw header read, the fingerprints and the copies of a
// recovery must therefore never run beside another opening. A returned store
// holds no lock of ours.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "local_store.hpp"
#include "sqlite.hpp"

namespace recognition_store {

inline constexpr std::string_view kFileName = "recognition.sqlite";
inline constexpr std::uint32_t kApplicationId = local_store::kRecognitionApplicationId;

// The seven tables, in creation order, each text exactly as SQLite keeps it.
inline constexpr std::array<local_store::SchemaEntry, 7> kSchema{{
    {"decisions",
     "CREATE TABLE decisions (identity TEXT PRIMARY KEY, version INTEGER NOT NULL CHECK(version "
     "= 1), category TEXT NOT NULL CHECK(category IN "
     "('game','launcher','host','other','unknown')), confidence REAL NOT NULL CHECK(confidence "
     "BETWEEN 0 AND 1), expires_at INTEGER NOT NULL CHECK(expires_at >= 0), source TEXT NOT "
     "NULL, input_tokens INTEGER NOT NULL CHECK(input_tokens BETWEEN 0 AND 65536))"},
    {"corrections",
     "CREATE TABLE corrections (account TEXT NOT NULL, identity TEXT NOT NULL, category TEXT NOT "
     "NULL CHECK(category IN ('game','other')), PRIMARY KEY(account, identity))"},
    {"diagnostics",
     "CREATE TABLE diagnostics (id INTEGER PRIMARY KEY CHECK(id = 1), utc_day INTEGER NOT NULL, "
     "local_hits INTEGER NOT NULL, shared_hits INTEGER NOT NULL, misses INTEGER NOT NULL, "
     "inference_input_tokens INTEGER NOT NULL, estimated_neurons REAL NOT NULL)"},
    {"catalog_metadata",
     "CREATE TABLE catalog_metadata (id INTEGER PRIMARY KEY CHECK(id = 1), version INTEGER NOT "
     "NULL CHECK(version = 1), etag TEXT, checked_at_ms INTEGER NOT NULL, source TEXT NOT NULL, "
     "fetched_at INTEGER NOT NULL, attribution TEXT NOT NULL)"},
    {"catalog_entries",
     "CREATE TABLE catalog_entries (position INTEGER PRIMARY KEY, platform TEXT NOT NULL "
     "CHECK(platform IN ('windows','macos')), name TEXT NOT NULL, title TEXT NOT NULL, kind TEXT "
     "NOT NULL CHECK(kind IN ('game','launcher')))"},
    {"catalog_alias_titles",
     "CREATE TABLE catalog_alias_titles (position INTEGER PRIMARY KEY, title TEXT NOT NULL)"},
    {"catalog_aliases",
     "CREATE TABLE catalog_aliases (title_position INTEGER NOT NULL REFERENCES "
     "catalog_alias_titles(position), position INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY "
     "KEY(title_position, position))"},
}};

// How a missing file is built: no WAL, no auto_vacuum, this file's sentences.
extern const local_store::CreationRules kCreation;

// An open, checked read-write connection with foreign keys on. Move-only; the
// connection keeps its address when the store moves, so a transaction begun
// on it stays valid.
class RecognitionStore {
  public:
    explicit RecognitionStore(sqlite::Connection connection);

    sqlite::Connection& connection() { return *connection_; }

  private:
    std::unique_ptr<sqlite::Connection> connection_;
};

// The "sqlite.recovery" operation of one recovery: when it started on the
// monotonic and on the wall clock, and whether it ended with a usable store.
struct RecoveryRecord {
    std::chrono::steady_clock::time_point started;
    std::chrono::system_clock::time_point started_at;
    bool success = false;
};

// What an opening tells the outside about itself.
struct OpenObservers {
    // Receives exactly one record per recovery, whatever its outcome.
    // Operation telemetry plugs in here.
    std::function<void(const RecoveryRecord&)> record_recovery;
    // For tests: runs after the rehearsal on the copy and before both files
    // are fingerprinted again.
    std::function<void()> after_rehearsal;
};

// Opens the file at `path` (created when missing), inspecting it and
// recovering an interrupted write first. Returns the store or the sentence
// that says why not.
base::Result<RecognitionStore> open_recognition_store(const std::filesystem::path& path,
                                                      const OpenObservers& observers = {});

// "BEGIN IMMEDIATE" on the store, then the identity, version and schema
// checks inside that transaction. The transaction rolls back when dropped
// without a commit; the store must outlive it.
base::Result<sqlite::Transaction> begin_write(RecognitionStore& store);

// Full checks add the quick check and the foreign-key check to identity,
// version and schema.
enum class Checks { Full, IdentityOnly };

base::Status validate_database(sqlite::Connection& connection, Checks checks);

// "PRAGMA quick_check": the text of its first row.
sqlite::Result<std::string> quick_check(sqlite::Connection& connection);

// "PRAGMA foreign_key_check": whether any violation came back.
sqlite::Result<bool> foreign_key_check(sqlite::Connection& connection);

// SHA-256 of the whole file, streamed through one 64 KiB buffer.
base::Result<base::Sha256Digest> fingerprint_file(const std::filesystem::path& path);

// The database path with "-journal" appended.
std::filesystem::path journal_path(const std::filesystem::path& database);

// One row of the schema query: (name, statement), both text.
using local_store::read_schema_row;

}  // namespace recognition_store
