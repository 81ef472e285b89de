/*
 * Reads the recognition tables into one in-memory snapshot and writes back the difference between
 * two snapshots. Both entry points open a store, begin a write transaction and run the same
 * checked load inside it. The load first turns rows into values, then judges the row counts, then
 * the values themselves, so its failure sentence tells which stage refused the data. A write runs
 * that load twice, around the row changes, and commits only if the second one passes. Every early
 * return leaves the transaction uncommitted, and that is what undoes partial work.
 */
#include "native-core/classification/persistence.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "native-core/operations.hpp"
#include "native-core/recognition_store.hpp"
#include "native-core/sqlite/rows.hpp"

namespace classification {

namespace {

// read_decision fetches these columns by position, 0 to 6, so the order here and the indexes there
// must change together.
constexpr std::string_view kSelectDecisions =
    "SELECT identity, version, category, confidence, expires_at, source, input_tokens FROM "
    "decisions";
constexpr std::string_view kSelectCorrections =
    "SELECT account, identity, category FROM corrections";
// The table is used as a single row with id 1, the same id that kUpsertDiagnostics inserts.
constexpr std::string_view kSelectDiagnostics =
    "SELECT utc_day, local_hits, shared_hits, misses, inference_input_tokens, estimated_neurons "
    "FROM diagnostics WHERE id=1";
constexpr std::string_view kDeleteDecision = "DELETE FROM decisions WHERE identity = ?1";
// The parameters ?1 to ?7 follow the bind order in upsert_decision. ON CONFLICT(identity) relies
// on a unique identity column, which also makes one statement serve both new and changed rows.
constexpr std::string_view kUpsertDecision =
    "INSERT INTO decisions(identity, version, category, confidence, expires_at, source, "
    "input_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(identity) DO UPDATE SET "
    "version=excluded.version, category=excluded.category, confidence=excluded.confidence, "
    "expires_at=excluded.expires_at, source=excluded.source, input_tokens=excluded.input_tokens";
constexpr std::string_view kDeleteCorrection =
    "DELETE FROM corrections WHERE account = ?1 AND identity = ?2";
constexpr std::string_view kUpsertCorrection =
    "INSERT INTO corrections(account, identity, category) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(account, identity) DO UPDATE SET category=excluded.category";
// The id is the literal 1, so the parameters start at utc_day with ?1 while the column list starts
// at id.
constexpr std::string_view kUpsertDiagnostics =
    "INSERT INTO diagnostics(id, utc_day, local_hits, shared_hits, misses, "
    "inference_input_tokens, estimated_neurons) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) ON "
    "CONFLICT(id) DO UPDATE SET utc_day=excluded.utc_day, local_hits=excluded.local_hits, "
    "shared_hits=excluded.shared_hits, misses=excluded.misses, "
    "inference_input_tokens=excluded.inference_input_tokens, "
    "estimated_neurons=excluded.estimated_neurons";

// One row past each capacity is enough to know that it is exceeded.
constexpr std::size_t kRowsRead = kMaxDecisions + 1;
// kRowsRead is derived from the decision capacity but also bounds the corrections query. If the
// two limits differed, the corrections could be cut off before their own limit or read further
// than needed.
static_assert(kMaxCorrections == kMaxDecisions);

// T appears only in the return type, so it cannot be deduced and callers have to name it.
template <class T>
base::Result<T> fail_with(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// All columns are read before the single ok() check, and the snapshot is touched only after it, so
// a row with one bad column adds nothing.
bool read_decision(const sqlite::Statement& row, ClassificationSnapshot& snapshot) {
    sqlite::Reader reader(row);
    std::string identity = reader.text(0);
    Decision decision;
    decision.version = reader.uint8(1);
    decision.category = reader.parsed(2, parse_category_text, Category::unknown);
    decision.confidence = reader.real(3);
    decision.expires_at = reader.uint64(4);
    decision.source = reader.text(5);
    decision.input_tokens = reader.uint64(6);
    if (!reader.ok())
        return false;
    decision.identity = identity;
    // The decision received its copy of the identity just before, because the string is moved into
    // the map key here. That keeps key and decision.identity equal.
    snapshot.decisions.insert_or_assign(std::move(identity), std::move(decision));
    return true;
}

// A category that parses but is not allowed for a correction still passes here; values_are_valid
// rejects it later with a different sentence.
bool read_correction(const sqlite::Statement& row, ClassificationSnapshot& snapshot) {
    sqlite::Reader reader(row);
    CorrectionKey key;
    key.account = reader.text(0);
    key.identity = reader.text(1);
    const Category category = reader.parsed(2, parse_category_text, Category::unknown);
    if (!reader.ok())
        return false;
    snapshot.corrections.insert_or_assign(std::move(key), category);
    return true;
}

// Steps `statement` over at most kRowsRead rows, handing each to `take`;
// false when a step fails or `take` refuses a row. `rows` counts the rows.
template <class Take>
bool read_rows(sqlite::Statement& statement, std::size_t& rows, Take take) {
    rows = 0;
    // With 512 rows the 513th step reports the end and rows stays 512. With 513 or more the loop
    // stops at rows = 513 without looking further, and load_snapshot sees 513 > 512.
    while (rows < kRowsRead) {
        const auto stepped = statement.step();
        if (!stepped)
            return false;
        if (!*stepped)
            return true;
        // Counted per row read, not per map entry, so the capacity check does not depend on how
        // many distinct keys the rows produce.
        ++rows;
        if (!take(statement))
            return false;
    }
    return true;
}

// The diagnostics row, nothing when the table holds none, or a failure of
// the query or of a value.
sqlite::Result<std::optional<ClassificationDiagnostics>> read_diagnostics(
    sqlite::Connection& connection) {
    auto query = connection.prepare(kSelectDiagnostics);
    if (!query)
        return tl::unexpected(std::move(query).error());
    return sqlite::first_row(*query, [](sqlite::Reader& reader) {
        ClassificationDiagnostics row;
        row.utc_day = reader.uint64(0);
        row.local_hits = reader.uint64(1);
        row.shared_hits = reader.uint64(2);
        row.misses = reader.uint64(3);
        row.inference_input_tokens = reader.uint64(4);
        row.estimated_neurons = reader.real(5);
        return row;
    });
}

// Whether every stored value is one this program would have written. A
// decision is judged one second before its own expiry: whether it has
// expired since is for planning to decide, not a fault of the file.
bool values_are_valid(const ClassificationSnapshot& snapshot) {
    const double neurons = snapshot.diagnostics.estimated_neurons;
    // A NaN compares false with 0.0, so the sign test alone would let it through; isfinite also
    // stops infinity.
    if (!std::isfinite(neurons) || neurons < 0.0)
        return false;
    for (const auto& [identity, decision] : snapshot.decisions) {
        // A decision expiring at 1000 is judged as of 999. The zero case is kept apart because 0 -
        // 1 would wrap to the largest unsigned value.
        const std::uint64_t judged_at = decision.expires_at == 0 ? 0 : decision.expires_at - 1;
        if (!decision.is_usable(identity, judged_at))
            return false;
    }
    for (const auto& [key, category] : snapshot.corrections) {
        // A correction must name both an account and an application, and may only say game or
        // other; unknown or any further category makes the whole snapshot invalid.
        if (key.account.empty() || key.identity.empty() ||
            (category != Category::game && category != Category::other)) {
            return false;
        }
    }
    return true;
}

// The reset comes first because one prepared statement serves many rows, and SQLite refuses new
// bindings on a statement that has been stepped and not reset. The && chain stops at the first
// failure, so run() never executes with an incomplete set of parameters.
bool delete_decision(sqlite::Statement& statement, const std::string& identity) {
    return statement.reset() && statement.bind_text(1, identity) && statement.run();
}

// Prepares `sql` the first time a row needs it: an unchanged table costs no
// statement at all.
bool prepare_once(sqlite::Connection& connection, std::optional<sqlite::Statement>& statement,
                  std::string_view sql) {
    if (statement)
        return true;
    auto prepared = connection.prepare(sql);
    if (!prepared)
        return false;
    statement.emplace(std::move(*prepared));
    return true;
}

// Every parameter is bound again for each row, since a reset keeps the old bindings and a skipped
// one would carry over the previous row's value.
bool upsert_decision(sqlite::Statement& statement, const std::string& identity,
                     const Decision& decision) {
    return statement.reset() && statement.bind_text(1, identity) &&
           statement.bind_int64(2, decision.version) &&
           statement.bind_text(3, category_text(decision.category)) &&
           statement.bind_double(4, decision.confidence) &&
           statement.bind_uint64(5, decision.expires_at) &&
           statement.bind_text(6, decision.source) &&
           statement.bind_uint64(7, decision.input_tokens) && statement.run();
}

// Two passes make the difference: keys found only in the baseline are deleted, then new or changed
// keys are upserted. With baseline {a, b} and working {b changed, c}, a is deleted, b updated and
// c inserted. Deleting a row that is already gone matches nothing and still succeeds.
bool write_decisions(sqlite::Connection& connection, const ClassificationSnapshot& working,
                     const ClassificationSnapshot& baseline) {
    std::optional<sqlite::Statement> remove;
    for (const auto& [identity, decision] : baseline.decisions) {
        if (working.decisions.contains(identity))
            continue;
        if (!prepare_once(connection, remove, kDeleteDecision))
            return false;
        if (!delete_decision(*remove, identity))
            return false;
    }
    std::optional<sqlite::Statement> upsert;
    for (const auto& [identity, decision] : working.decisions) {
        const auto known = baseline.decisions.find(identity);
        // Any differing field makes the row count as changed, and the upsert then rewrites all its
        // columns.
        if (known != baseline.decisions.end() && known->second == decision)
            continue;
        if (!prepare_once(connection, upsert, kUpsertDecision))
            return false;
        if (!upsert_decision(*upsert, identity, decision))
            return false;
    }
    return true;
}

// Works like write_decisions, but the key is the pair of account and identity, so removing one
// account's correction leaves another account's correction for the same application in place.
bool write_corrections(sqlite::Connection& connection, const ClassificationSnapshot& working,
                       const ClassificationSnapshot& baseline) {
    std::optional<sqlite::Statement> remove;
    for (const auto& [key, category] : baseline.corrections) {
        if (working.corrections.contains(key))
            continue;
        if (!prepare_once(connection, remove, kDeleteCorrection))
            return false;
        if (!remove->reset() || !remove->bind_text(1, key.account) ||
            !remove->bind_text(2, key.identity) || !remove->run()) {
            return false;
        }
    }
    std::optional<sqlite::Statement> upsert;
    for (const auto& [key, category] : working.corrections) {
        const auto known = baseline.corrections.find(key);
        if (known != baseline.corrections.end() && known->second == category)
            continue;
        if (!prepare_once(connection, upsert, kUpsertCorrection))
            return false;
        if (!upsert->reset() || !upsert->bind_text(1, key.account) ||
            !upsert->bind_text(2, key.identity) || !upsert->bind_text(3, category_text(category)) ||
            !upsert->run()) {
            return false;
        }
    }
    return true;
}

// Prepared and run once per call, so it needs neither prepare_once nor a reset.
bool write_diagnostics(sqlite::Connection& connection, const ClassificationDiagnostics& row) {
    auto upsert = connection.prepare(kUpsertDiagnostics);
    return upsert && upsert->bind_uint64(1, row.utc_day) &&
           upsert->bind_uint64(2, row.local_hits) && upsert->bind_uint64(3, row.shared_hits) &&
           upsert->bind_uint64(4, row.misses) &&
           upsert->bind_uint64(5, row.inference_input_tokens) &&
           upsert->bind_double(6, row.estimated_neurons) && upsert->run();
}

}  // namespace

base::Result<ClassificationSnapshot> load_snapshot(sqlite::Connection& connection) {
    ClassificationSnapshot snapshot;
    const auto unreadable = [] { return fail_with<ClassificationSnapshot>(kValuesUnreadable); };

    std::size_t decision_rows = 0;
    auto decisions = connection.prepare(kSelectDecisions);
    if (!decisions || !read_rows(*decisions, decision_rows, [&](const sqlite::Statement& row) {
            return read_decision(row, snapshot);
        })) {
        return unreadable();
    }

    std::size_t correction_rows = 0;
    auto corrections = connection.prepare(kSelectCorrections);
    if (!corrections ||
        !read_rows(*corrections, correction_rows,
                   [&](const sqlite::Statement& row) { return read_correction(row, snapshot); })) {
        return unreadable();
    }

    const auto diagnostics = read_diagnostics(connection);
    if (!diagnostics)
        return unreadable();
    // A missing row is a normal state and gives zero counters; only a failed query or value ends
    // the load above.
    snapshot.diagnostics = diagnostics->value_or(ClassificationDiagnostics{});

    // Checked before the values because an oversized table was read only in part, so a verdict on
    // its values would not cover all rows.
    if (decision_rows > kMaxDecisions || correction_rows > kMaxCorrections)
        return fail_with<ClassificationSnapshot>(kOverCapacity);
    if (!values_are_valid(snapshot))
        return fail_with<ClassificationSnapshot>(kValuesInvalid);
    return snapshot;
}

base::Result<ClassificationSnapshot> load_snapshot_in_transaction(
    const std::filesystem::path& database) {
    // The store is declared before the transaction and therefore destroyed after it, so the
    // connection is still open when an uncommitted transaction rolls back.
    auto store = operations::open_recognition_store(database);
    if (!store)
        return base::fail(std::move(store).error());
    // A write transaction is used although nothing is changed: it keeps other writers out, so the
    // three queries see one consistent state.
    auto transaction = recognition_store::begin_write(*store);
    if (!transaction)
        return base::fail(std::move(transaction).error());
    auto snapshot = load_snapshot(transaction->connection());
    if (!snapshot)
        return snapshot;  // the guard rolls back
    if (!transaction->commit())
        return fail_with<ClassificationSnapshot>(kSnapshotNotLoaded);
    return snapshot;
}

base::Result<ClassificationSnapshot> write_snapshot(const std::filesystem::path& database,
                                                    const ClassificationSnapshot& working,
                                                    const ClassificationSnapshot& baseline) {
    auto store = operations::open_recognition_store(database);
    if (!store)
        return base::fail(std::move(store).error());
    auto transaction = recognition_store::begin_write(*store);
    if (!transaction)
        return base::fail(std::move(transaction).error());
    sqlite::Connection& connection = transaction->connection();

    // Rows this program cannot vouch for are never written over.
    if (auto current = load_snapshot(connection); !current)
        return current;
    if (!write_decisions(connection, working, baseline))
        return fail_with<ClassificationSnapshot>(kDecisionsNotSaved);
    if (!write_corrections(connection, working, baseline))
        return fail_with<ClassificationSnapshot>(kCorrectionNotSaved);
    // When both sides are equal no statement runs, so an empty diagnostics table stays empty while
    // the counters are all zero.
    if (!(working.diagnostics == baseline.diagnostics) &&
        !write_diagnostics(connection, working.diagnostics)) {
        return fail_with<ClassificationSnapshot>(kDiagnosticsNotSaved);
    }
    // The reload sees exactly what the commit will keep; a write that would
    // leave too many or invalid rows is rolled back here.
    auto stored = load_snapshot(connection);
    if (!stored)
        return stored;
    if (!transaction->commit())
        return fail_with<ClassificationSnapshot>(kCacheNotCommitted);
    // Returns what the database now holds rather than a copy of working, so the caller can use it
    // as the baseline of its next write.
    return stored;
}

}  // namespace classification
