// What game recognition keeps in "recognition.sqlite": the cached decision
// of each application identity (`decisions`), the corrections each signed-in
// account made (`corrections`) and one row of daily counters
// (`diagnostics`), loaded and written as one `ClassificationSnapshot`.
//
// Each call opens its own connection (recorded as "sqlite.open", with any
// recovery of an interrupted write as "sqlite.recovery"), works inside one
// "BEGIN IMMEDIATE" transaction, checks what the tables hold against fixed
// capacity and value rules, and either commits or leaves the database
// exactly as it was. A database that holds too many or invalid rows is
// never written. Failures are one sentence each, below.
//
// Callers: the recognition state (start-up, lazy load, write-back), under
// its own lock. Everything here blocks on SQLite and the file system:
// blocking pool only. No locks of its own; the database's write lock is
// shared with the game catalog's writers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/classification/records.hpp"

namespace sqlite {
class Connection;
}

namespace classification {

inline constexpr std::size_t kMaxDecisions = 512;
inline constexpr std::size_t kMaxCorrections = 512;

inline constexpr std::string_view kValuesUnreadable =
    "Classification database values could not be read.";
inline constexpr std::string_view kOverCapacity =
    "Classification database exceeds capacity; original retained.";
inline constexpr std::string_view kValuesInvalid =
    "Classification database values are invalid; original retained.";
inline constexpr std::string_view kSnapshotNotLoaded =
    "Classification snapshot could not be loaded.";
inline constexpr std::string_view kDecisionsNotSaved =
    "Classification decisions could not be saved.";
inline constexpr std::string_view kCorrectionNotSaved =
    "Classification correction could not be saved.";
inline constexpr std::string_view kDiagnosticsNotSaved =
    "Classification diagnostics could not be saved.";
inline constexpr std::string_view kCacheNotCommitted =
    "Classification cache could not be committed.";

// The counters of one UTC day (Unix seconds / 86400); all zero when the
// table holds no row.
struct ClassificationDiagnostics {
    std::uint64_t utc_day = 0;
    std::uint64_t local_hits = 0;
    std::uint64_t shared_hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t inference_input_tokens = 0;
    double estimated_neurons = 0.0;

    // A NaN never equals anything, so it always counts as changed.
    friend bool operator==(const ClassificationDiagnostics&,
                           const ClassificationDiagnostics&) = default;
};

// A user's correction is kept per account and identity, ordered by account,
// then identity, byte-wise.
struct CorrectionKey {
    std::string account;
    std::string identity;

    friend auto operator<=>(const CorrectionKey&, const CorrectionKey&) = default;
};

// The unit that is loaded and written. A decision's key is its own identity.
struct ClassificationSnapshot {
    ClassificationDiagnostics diagnostics;
    std::map<std::string, Decision> decisions;
    std::map<CorrectionKey, Category> corrections;

    friend bool operator==(const ClassificationSnapshot&, const ClassificationSnapshot&) = default;
};

// Reads the three tables inside the caller's open transaction: at most 513
// rows of each, checked for capacity, then for values. Changes nothing.
base::Result<ClassificationSnapshot> load_snapshot(sqlite::Connection& connection);

// Opens the database at `database`, reads the snapshot in one transaction
// and commits; the store's own sentence when it cannot be opened, its busy
// sentence when the transaction cannot begin.
base::Result<ClassificationSnapshot> load_snapshot_in_transaction(
    const std::filesystem::path& database);

// Writes the difference between `working` (what the state wants stored) and
// `baseline` (what it believes the database holds): only changed rows are
// deleted or upserted, in key order. The database is checked before and
// reloaded after the writes inside the same transaction; the reload is
// returned once committed. On any failure nothing of the call survives.
base::Result<ClassificationSnapshot> write_snapshot(const std::filesystem::path& database,
                                                    const ClassificationSnapshot& working,
                                                    const ClassificationSnapshot& baseline);

}  // namespace classification
