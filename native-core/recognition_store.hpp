// "recognition.sqlite": what game recognition learns and what the game
// catalog downloads. This module owns the file's schema and the one way into
// it, `RecognitionStore`: a checked read-write connection, opened anew for
// every load or write, used for one transaction and dropped. It also keeps
// the classification pauses that the service asks for, in memory and in
// "recognition-pauses.json" (see RecognitionPauses below).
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/bytes.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/local_store/files.hpp"
#include "native-core/sqlite/sqlite.hpp"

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

// ------------------------------------------------------- recognition pauses
//
// When the service answers a classification request with a pause, it is not
// asked again until the pause ends, also across restarts. Times are Unix
// seconds. The pauses are owned by game recognition's state and used under
// its lock; there is no lock here. load_pauses and save_pauses block on the
// file system: call them on the blocking pool.

inline constexpr std::string_view kPauseFileName = "recognition-pauses.json";
// Most pauses kept; a file with more is not accepted.
inline constexpr std::size_t kMaxPauses = 64;
// A pause file is never longer than this; a longer one is not read.
inline constexpr std::size_t kPauseFileMaxBytes = 16 * 1024;
// Latest end of a new pause, from now: one day plus 120 seconds.
inline constexpr std::uint64_t kMaxPauseSecs = 86'520;

// The pauses of this process, mirrored into the pause file.
struct RecognitionPauses {
    // The data folder plus kPauseFileName; none: the pauses stay in memory.
    std::optional<std::filesystem::path> path;
    // Pause key to end time, in byte order of the keys; at most kMaxPauses.
    std::map<std::string, std::uint64_t> pauses;
    // False when a file was there but could not be read or was not accepted:
    // such a file (another version's, say) is never overwritten in this run.
    bool may_write = true;
};

// The pause file: one compact JSON object, `version` first, then `pauses`
// (an object of pause keys to end times, in key order). Reading also takes
// the two values as an array, `version` first, and refuses an unknown or
// repeated member, a repeated pause key, and anything but white space after
// the value.
struct File {
    std::uint8_t version = 1;
    std::map<std::string, std::uint64_t> pauses;

    bool operator==(const File&) const = default;
};
strict_json::Record<File> json_record(strict_json::Tag<File>);

// The file's text read as a File. A failure carries a short reason for
// developers that names "struct File".
base::Result<File> read_pause_file(std::string_view text);
std::string write_pause_file(const File& file);

// "global:all" or "global:background" for a global pause; for one account
// "account:", the scope word, ":" and the account key of `identity`. No key
// for a pause that is neither global nor for an account.
std::optional<std::string> pause_key(bool global, std::optional<std::string_view> identity,
                                     bool background);

// The pauses kept at `path`. Never fails: a missing file gives no pauses; a
// file that cannot be read, is too long, or is not an accepted version 1 file
// of at most kMaxPauses entries gives no pauses and may_write false. Expired
// entries stay until the next save.
RecognitionPauses load_pauses(const std::filesystem::path& path);

// The end of the pause that applies at `now`, if any, looked for in this
// order: the global and then the account pause of scope "all", and with
// `background` also the global and then the account pause of scope
// "background". A pause applies while now is before its end.
std::optional<std::uint64_t> active_pauses(const RecognitionPauses& pauses,
                                           std::optional<std::string_view> identity,
                                           bool background, std::uint64_t now);

// Records a pause until `until`, refused unless now < until <= now +
// kMaxPauseSecs. Expired pauses are dropped first; a new key finds no room
// once kMaxPauses are kept. The file is then replaced atomically when it may
// be written. Saving never reports to the caller: a pause that cannot be
// written still applies until the program stops, and one line on standard
// error tells so.
void save_pauses(RecognitionPauses& pauses, bool global, std::optional<std::string_view> identity,
                 bool background, std::uint64_t until, std::uint64_t now);

}  // namespace recognition_store
