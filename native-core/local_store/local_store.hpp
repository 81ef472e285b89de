// The program's local data: the database files of the data folder, their
// identity and schema checks, and `LocalStore`, the one shared handle through
// which every subsystem reaches settings, the session in progress, the
// session history, the upload queue of finished sessions, the walking-pad
// steps (step-sharing consent, samples, intervals and step upload batches)
// and the retention that prunes them all.
//
// Callers: core start-up opens the store once (open_local_store) after it
// holds "sessions.lock"; the session tracker, the host, the account task, the
// window-placement memory and the language setting use the shared handle.
// Every function here blocks on the file system and SQLite: call it on the
// blocking pool (or during start-up), never on a runtime worker or the UI
// thread.
//
// Locks: the store keeps two connections, each behind its own mutex: the
// local connection ("local.sqlite") and the movement connection
// ("local.sqlite" with "walkingpad.sqlite" attached as `movement`). No
// operation holds both at once: a save releases the local mutex before it
// folds steps, retention takes the movement mutex or the local one, and the
// first enabling of step sharing creates the movement connection under the
// local mutex alone. Callers that also hold the session-tracker lock or
// hold the account still take those first; the account-guarded writes hold
// the account still themselves, through AccountGate. The revision and the
// repair flag are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/files.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace local_store {

// "local.sqlite", in creation order.
inline constexpr std::array<SchemaEntry, 5> kLocalSchema{{
    {"active_session",
     "CREATE TABLE active_session (id INTEGER PRIMARY KEY CHECK(id = 1), upload_id TEXT, "
     "app_name TEXT NOT NULL, title TEXT, title_source TEXT, started_at_ms INTEGER NOT NULL, "
     "observed_at_ms INTEGER NOT NULL, elapsed_secs INTEGER NOT NULL)"},
    {"movement_recaps",
     "CREATE TABLE movement_recaps (account_key TEXT NOT NULL, position INTEGER NOT NULL, "
     "app_name TEXT NOT NULL, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL, "
     "game_elapsed_secs INTEGER NOT NULL, observed_steps INTEGER NOT NULL, "
     "observed_coverage_secs INTEGER NOT NULL, excluded_segments INTEGER NOT NULL, "
     "source_label TEXT, end_reason TEXT NOT NULL, PRIMARY KEY(account_key, position))"},
    {"sessions",
     "CREATE TABLE sessions (seq INTEGER PRIMARY KEY, upload_id TEXT UNIQUE, "
     "app_name TEXT NOT NULL, title TEXT, title_source TEXT, started_at_ms INTEGER NOT NULL, "
     "ended_at_ms INTEGER NOT NULL, elapsed_secs INTEGER NOT NULL, end_reason TEXT NOT NULL, "
     "uploaded_at_ms INTEGER)"},
    {"settings", "CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL)"},
    {"upload_state",
     "CREATE TABLE upload_state (id INTEGER PRIMARY KEY CHECK(id = 1), device_id TEXT NOT NULL, "
     "account_key TEXT, since_ms INTEGER NOT NULL)"},
}};

// "walkingpad.sqlite", in creation order. The local connection also carries
// empty TEMP copies of its tables, so that statements joining them run
// unchanged while no walking-pad file is attached.
inline constexpr std::array<SchemaEntry, 4> kMovementSchema{{
    {"movement_step_consent",
     "CREATE TABLE movement_step_consent (account_key TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
     "CHECK(enabled IN (0, 1)), since_ms INTEGER NOT NULL)"},
    {"movement_step_intervals",
     "CREATE TABLE movement_step_intervals (seq INTEGER PRIMARY KEY, account_key TEXT NOT NULL, "
     "session_id TEXT NOT NULL, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL, "
     "steps INTEGER NOT NULL, uploaded_at_ms INTEGER, UNIQUE(account_key, session_id, "
     "started_at_ms, ended_at_ms), CHECK(started_at_ms >= 0 AND ended_at_ms > started_at_ms AND "
     "ended_at_ms - started_at_ms <= 60000 AND steps >= 0))"},
    {"movement_step_samples",
     "CREATE TABLE movement_step_samples (account_key TEXT NOT NULL, session_id TEXT NOT NULL, "
     "started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL, steps INTEGER NOT NULL, "
     "PRIMARY KEY(session_id, started_at_ms))"},
    {"movement_interval_session",
     "CREATE INDEX movement_interval_session ON movement_step_intervals(session_id, "
     "started_at_ms)"},
}};

// --------------------------------------------------------- session records

// How a session ended. The text forms are the ones stored and sent.
enum class EndReason : std::uint8_t {
    UserStopped = 0,      // "user_stopped"
    ProcessExited = 1,    // "process_exited"
    CompanionClosed = 2,  // "companion_closed"
    Interrupted = 3,      // "interrupted": found unfinished at the next start
    Switched = 4,         // "switched"
};

// Where a session's title came from.
enum class TitleSource : std::uint8_t {
    Catalog = 0,     // "catalog"
    Steam = 1,       // "steam"
    Epic = 2,        // "epic"
    Metadata = 3,    // "metadata"
    Correction = 4,  // "correction"
};

std::string_view to_text(EndReason reason);
std::string_view to_text(TitleSource source);
// Exactly the lower-case texts, case-sensitive; anything else fails with a
// message that names the accepted texts.
base::Result<EndReason> parse_end_reason(std::string_view text);
base::Result<TitleSource> parse_title_source(std::string_view text);

// The session in progress, as the tracker last saved it.
struct ActiveSessionRecord {
    std::string app_name;
    std::optional<std::string> upload_id;
    std::optional<std::string> title;
    std::optional<TitleSource> title_source;
    std::uint64_t started_at_ms = 0;
    std::uint64_t observed_at_ms = 0;  // last time the game was seen running
    std::uint64_t elapsed_secs = 0;

    bool operator==(const ActiveSessionRecord&) const = default;
};

// A finished session.
struct SessionRecord {
    std::string app_name;
    std::optional<std::string> upload_id;
    std::optional<std::string> title;
    std::optional<TitleSource> title_source;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    std::uint64_t elapsed_secs = 0;
    EndReason end_reason = EndReason::UserStopped;

    bool operator==(const SessionRecord&) const = default;
};

// Adds `session` to the history inside `transaction`, waiting for upload. A
// session whose upload_id is already stored keeps its stored row, so saving
// the same finished session twice is harmless.
sqlite::Status insert_session(sqlite::Transaction& transaction, const SessionRecord& session);

// Most sessions recent_sessions returns.
inline constexpr std::int64_t kRecentSessionsLimit = 200;

// ---------------------------------------------------- walking pad, retention

// Retention limits. A session no longer waiting for upload goes after the
// short age unless it still has steps to send; every session goes after the
// long age. The history keeps the most recent sessions of all states, and of
// the sessions still to send only the most recent are kept.
inline constexpr std::uint64_t kRetentionShortAgeMs = 604'800'000;   // 7 days
inline constexpr std::uint64_t kRetentionLongAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kRetentionHistoryKept = 200;
inline constexpr std::int64_t kRetentionPendingKept = 5000;

// Deletes expired sessions and orphaned step rows and returns free pages to
// the file system; `with_movement` tells whether `connection` has the
// walking-pad schema attached. Runs the statements one by one without a
// transaction and stops at the first failure; those before it stay applied.
base::Status prune_expired_data(sqlite::Connection& connection, std::uint64_t now_ms,
                                bool with_movement);

// Retention on the local connection while "walkingpad.sqlite" exists but is
// not attached. That connection cannot see which sessions still have step
// intervals to upload, so only what can never touch such a session runs:
// movement_recaps is emptied and free pages of "local.sqlite" are returned.
base::Status prune_beside_detached_movement(sqlite::Connection& connection);

// Retention for a store without a movement connection, on its local
// connection: the full run when "walkingpad.sqlite" is surely absent,
// otherwise prune_beside_detached_movement, whose failure is not reported.
base::Status prune_expired_local(sqlite::Connection& local,
                                 const std::filesystem::path& data_folder, std::uint64_t now_ms);

// The key that scopes per-account rows: the lower-case hex SHA-256 of the
// account identity's UTF-8 bytes, 64 characters.
std::string account_key(std::string_view identity);

// One walking-pad step interval: the half-open range [started, ended) in Unix
// milliseconds and the steps walked in it. Readings arrive in this form and
// step uploads carry it.
struct MovementStepInterval {
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    std::uint64_t steps = 0;

    bool operator==(const MovementStepInterval&) const = default;
};

// No stored step row is longer than this; the overlap and extension lookups
// rely on it to scan only a short range of the index.
inline constexpr std::uint64_t kMaxStepIntervalMs = 60'000;

// The step rule: a reading or a merged interval of span d = end - start is
// believable only when 0 < d <= 60000 and steps <= ceil(d / 200) + 5, so
// 60000 ms allow 305 steps.
bool meets_step_rule(std::uint64_t started_at_ms, std::uint64_t ended_at_ms, std::uint64_t steps);

// The steps that the part [part_start, part_end) keeps of a row [start, end)
// with `steps`: floor(steps * (part_end - start) / (end - start)) minus
// floor(steps * (part_start - start) / (end - start)), computed without
// overflow. The parts of any cutting of one row add up to exactly `steps`.
// Requires start <= part_start < part_end <= end.
std::uint64_t split_steps(std::uint64_t steps, std::uint64_t start, std::uint64_t end,
                          std::uint64_t part_start, std::uint64_t part_end);

// Checks or creates "walkingpad.sqlite", opens "local.sqlite" again with it
// attached as `movement`, repairs its rows and returns that connection.
base::Result<sqlite::Connection> open_movement_connection(
    const std::filesystem::path& local_path, const std::filesystem::path& movement_path);

// True when the account of `key` shares its steps; false without a row.
sqlite::Result<bool> select_step_consent(sqlite::Connection& connection, std::string_view key);

// The functions below take the movement connection inside a transaction that
// their caller opened, and return the first SQL error to that caller.

// Adds one unsent interval; a second interval with the same account, session
// and range fails.
sqlite::Status insert_step_interval(sqlite::Connection& connection, std::string_view key,
                                    std::string_view session_id, std::uint64_t started_at_ms,
                                    std::uint64_t ended_at_ms, std::uint64_t steps);

// Trims a finished session's unsent step intervals to [started, ended) and
// folds all its samples into intervals.
sqlite::Status clip_session_intervals(sqlite::Connection& connection, std::string_view session_id,
                                      std::uint64_t started_at_ms, std::uint64_t ended_at_ms);

// Folds a session's samples inside [window_start, window_end) into intervals;
// with `all` clear only the samples that ended inside the window.
sqlite::Status fold_samples_into_intervals(sqlite::Connection& connection,
                                           std::string_view session_id,
                                           std::uint64_t window_start_ms,
                                           std::uint64_t window_end_ms, bool all);

// Clips every finished session that still has samples or whose unsent
// intervals reach outside its range. The session in progress is left alone.
sqlite::Status repair_movement_sessions(sqlite::Connection& connection);

// The next upload of one session's steps.
struct StepUploadBatch {
    std::string upload_id;  // the session as the service knows it
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    // The session's unsent intervals of the account, by start, then end.
    std::vector<MovementStepInterval> intervals;
    bool more = false;  // further unsent intervals follow in a later batch

    bool operator==(const StepUploadBatch&) const = default;
};

// Most intervals in one batch.
inline constexpr std::size_t kStepUploadBatchLimit = 256;

// The first due session after `cursor` in upload-id order, wrapping round to
// the smallest, with up to kStepUploadBatchLimit of its unsent intervals.
// Runs without an explicit transaction.
sqlite::Result<std::optional<StepUploadBatch>> select_next_step_upload(
    sqlite::Connection& connection, std::string_view key, std::string_view cursor);

// ------------------------------------------------------------- upload queue

// Most sessions in one upload batch.
inline constexpr std::int64_t kSessionUploadBatchLimit = 50;

// The walking-pad steps of one session of an account: the sum of its
// intervals' steps, whether any interval is not yet uploaded, and whether the
// session cannot be sent (no title, no title source, or refused by the
// service).
struct SessionStepSummary {
    std::string session_id;
    std::uint64_t steps = 0;
    bool unsent = false;
    bool local_only = false;

    bool operator==(const SessionStepSummary&) const = default;
};

// One finished session due for upload, read from its row in `sessions`.
struct UploadSession {
    std::string id;  // the row's upload_id
    std::string title;
    TitleSource title_source = TitleSource::Catalog;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    EndReason end_reason = EndReason::UserStopped;

    bool operator==(const UploadSession&) const = default;
};

// One row of the settings table: its key and its integer value.
struct SettingRow {
    std::string key;
    std::int64_t value = 0;
};

// -------------------------------------------------------------- the store

// Shared by reference counting; one per process. Either ready (the local
// connection is present) or failed (no connections, the reason kept) for the
// rest of the process.
class LocalStore {
  public:
    using ConnectionCell = base::Guarded<sqlite::Connection>;

    // A failed store: every operation answers with `open_error`.
    LocalStore(std::filesystem::path data_folder, std::string open_error);
    // A ready store; `movement` may be a closed connection (no walking-pad file).
    LocalStore(std::filesystem::path data_folder, sqlite::Connection local,
               sqlite::Connection movement);
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // The local connection behind its mutex, for callers that run their own
    // statements on the settings table; never null on success. When the
    // store failed: a copy of the reason.
    base::Result<ConnectionCell*> connection();
    // Whether the local data can be used: success when the local connection
    // is open and its lock is not poisoned; otherwise the store's reason or
    // "Local data is unavailable.".
    base::Status usable();

    const std::string& open_error() const { return open_error_; }
    const std::filesystem::path& data_folder() const { return data_folder_; }

    // Grows whenever session history or walking-pad steps change; starts at 1.
    std::uint64_t revision() const { return revision_.load(); }
    void increase_revision() { revision_.fetch_add(1); }

    // Set when the walking-pad rows of a save could not be written; the next
    // step upload repairs them first.
    bool movement_repair_pending() const { return movement_repair_pending_.load(); }
    void set_movement_repair_pending() { movement_repair_pending_.store(true); }
    // Clears the flag and tells whether it was set.
    bool take_movement_repair_pending() { return movement_repair_pending_.exchange(false); }

    // The movement connection, or null while there is none. Once set it stays
    // for the life of the store.
    ConnectionCell* movement_connection() const {
        return movement_.load(std::memory_order_acquire);
    }
    // Fills the movement cell. Returns false, and closes `connection`, when it
    // was filled already.
    bool install_movement_connection(sqlite::Connection connection);

    // Settings rows: not set (no row), true (any value but 0) or false (0).
    base::Result<std::optional<bool>> read_setting(std::string_view key);
    // Every write of the settings table goes through `write_settings`, in one
    // transaction: it first deletes the rows whose key begins with
    // `replaced_prefix` (none when the prefix is empty), then stores each
    // row, replacing the value of a key that has one. Nothing changes when
    // any step fails. Errors: the store's open error, "Local data is
    // unavailable.", "Local data is busy or not writable; retry available."
    // or "Local data could not be saved.".
    base::Status write_settings(std::span<const SettingRow> rows,
                                std::string_view replaced_prefix = {});
    // One row, 1 for true and 0 for false.
    base::Status write_setting(std::string_view key, bool flag);
    // Deleting a key that has no row succeeds.
    base::Status delete_setting(std::string_view key);

    // Stores the tracker's state in one step: the sessions that finished
    // since the last save join the history, and the active_session row
    // becomes `active` (or goes when no session runs). Then the finished
    // sessions' walking-pad steps are folded; a failure there is not
    // returned but leaves the repair flag set.
    base::Status save_active_session(const std::optional<ActiveSessionRecord>& active,
                                     std::span<const SessionRecord> finished);

    // At most kRecentSessionsLimit sessions, newest first by end time, later
    // insertion first on a tie. One unreadable row fails the whole list.
    base::Result<std::vector<SessionRecord>> recent_sessions();

    // Walking-pad step sharing of one account (its identity text). Reads
    // false while no walking-pad file is attached.
    base::Result<bool> read_step_consent(std::string_view identity);
    // Records the choice at `now_ms`; enabling creates "walkingpad.sqlite" on
    // first use, disabling deletes the account's unsent step rows (uploaded
    // intervals stay) and never creates the file.
    base::Status set_step_consent(std::string_view identity, bool enabled, std::uint64_t now_ms);

    // Applies retention for `now_ms`: on the movement connection, which sees
    // both files, when there is one, else on the local connection (see
    // prune_expired_local). Takes one connection mutex at a time; the caller
    // must hold neither.
    base::Status prune_expired(std::uint64_t now_ms);

    // The sessions due for upload for the account of `key` (an account key),
    // at most kSessionUploadBatchLimit, ended first, then inserted first:
    // waiting rows with an upload_id, a title and a title source that ended
    // after the account's since_ms or that this account recorded steps for,
    // and that no other account recorded steps for. Nothing is due unless
    // upload_state names this account. `connection` is one of the store's
    // connections, locked by the caller: the movement connection when there
    // is one, since the local connection's stand-in step tables are empty.
    // A row whose times are not non-negative integers or whose title source
    // or end reason is not exactly one of their texts fails the read.
    static sqlite::Result<std::vector<UploadSession>> sessions_awaiting_upload(
        std::string_view key, sqlite::Connection& connection);

    // Per session with step intervals of the account of `identity` that is
    // still in the history, its step summary; in no particular order. Runs
    // on `connection` as sessions_awaiting_upload does.
    static sqlite::Result<std::vector<SessionStepSummary>> summarize_session_steps(
        std::string_view identity, sqlite::Connection& connection);

    // Marks the sessions of `uploaded` (by upload id) uploaded at `now_ms`
    // (1 when it is 0) and those of `local_only` never to be sent, in one
    // transaction; rows already marked keep their mark. Then retention runs
    // for `now_ms`; its failure is returned although the marks stay.
    base::Status mark_sessions_uploaded(std::span<const std::string> uploaded,
                                        std::span<const std::string> local_only,
                                        std::uint64_t now_ms);

    // Stores one walking-pad reading for every game session it overlaps: the
    // whole reading as a sample of the session in progress, its clipped part
    // as an interval of a finished one. True when a row was written; false,
    // without an error, when there is no walking-pad file, the reading breaks
    // the step rule, the account did not share steps at its start, it falls
    // where sessions overlap, or it was recorded already.
    base::Result<bool> record_step_sample(std::string_view identity,
                                          const MovementStepInterval& reading);

    // The next session whose steps are due, taken in turn after `cursor`,
    // passing over the sessions in `pass_over`; nothing when none is due.
    // Repairs the walking-pad rows first when a save left them out of place.
    base::Result<std::optional<StepUploadBatch>> next_step_upload_batch(
        std::string_view identity, std::string_view cursor, std::span<const std::string> pass_over);

    // Marks the intervals of a confirmed batch uploaded at `uploaded_at_ms`
    // and returns how many rows changed. An interval changed since the batch
    // was read matches no row and stays unsent.
    base::Result<std::uint64_t> mark_step_intervals_uploaded(
        std::string_view identity, std::string_view upload_id,
        std::span<const MovementStepInterval> intervals, std::uint64_t uploaded_at_ms);

  private:
    void fold_movement_steps(const std::optional<ActiveSessionRecord>& active,
                             std::span<const SessionRecord> finished);

    const std::filesystem::path data_folder_;
    const std::string open_error_;
    const std::unique_ptr<ConnectionCell> local_;  // null when the store failed

    std::mutex movement_install_;
    std::unique_ptr<ConnectionCell> movement_owner_;
    std::atomic<ConnectionCell*> movement_{nullptr};

    std::atomic<std::uint64_t> revision_{1};
    std::atomic<bool> movement_repair_pending_{false};
};

// Opens the store of `data_folder`: opens or creates "local.sqlite", turns a
// session left unfinished by the last run into an "interrupted" history row,
// attaches "walkingpad.sqlite" when it exists, prepares the stand-in tables
// and applies retention for `now_ms` (Unix milliseconds). Never fails: a
// store that cannot use its file keeps the reason instead.
std::shared_ptr<LocalStore> open_local_store(const std::filesystem::path& data_folder,
                                             std::uint64_t now_ms);

// One turn of next_step_upload_batch: repairs the walking-pad rows when the
// store asks for it, then selects the next due session after `cursor`.
// Nothing when the store has no walking-pad file.
base::Result<std::optional<StepUploadBatch>> load_step_upload_batch(LocalStore& store,
                                                                    std::string_view identity,
                                                                    std::string_view cursor);

// ------------------------------------------------------------ account guard

// The account that a piece of account-scoped work was prepared for, as the
// account service reports it: the account's id (absent when none is signed
// in), the service's request generation, and whether its status is
// "authenticated".
struct AccountIdentity {
    std::optional<std::string> account_id;
    std::uint64_t generation = 0;
    bool authenticated = false;

    bool operator==(const AccountIdentity&) const = default;
};

// The services' cached step-sharing state: whether sharing is on, as last
// read for this account and account generation.
struct StepSharingCache {
    std::string account_id;
    std::uint64_t generation = 0;
    bool enabled = false;
};

// What the account guard reads of the rest of the program. The program's form
// wraps the account service's shared state and the services' step-sharing
// cache; tests use an in-memory form.
class AccountGate {
  public:
    // The account service's state as the guard compares it.
    struct State {
        bool closed = false;  // the service has been shut down
        AccountIdentity identity;
    };

    virtual ~AccountGate() = default;

    // Holds the account still (no sign-out or account switch can happen)
    // until `work`, called with the state, has returned, so that nothing
    // comes between the check and the write; readers of the account do not
    // wait for it. Returns false, without calling `work`, when the account
    // state is poisoned.
    virtual bool while_locked(const std::function<void(const State&)>& work) = 0;

    // The cached step-sharing state, or null while none was read. Guarded by
    // the session-tracker lock, which the caller of
    // set_step_consent_for_account already holds.
    virtual StepSharingCache* step_sharing_cache() = 0;
};

// The account-guarded writes. Each holds the account of `gate` still for
// its whole run and is refused, writing nothing, unless the account
// service is still open and its identity equals `captured` (two absent
// account ids are equal): "Account changed before local data could be
// saved.", or "Account state is unavailable." when the lock is poisoned.
// The wrapped operation runs with the wall clock of `clock`. Lock order: the
// session-tracker lock (held by the caller of the consent write), the
// account held still, then one mutex of the store.

// `write`, given the wall-clock time, under the guard; its result is
// returned. The upload confirmations (session_uploads.hpp) go through it.
base::Result<std::uint64_t> write_for_account(
    AccountGate& gate, const AccountIdentity& captured, const base::Clock& clock,
    const std::function<base::Result<std::uint64_t>(std::uint64_t now_ms)>& write);

// LocalStore::set_step_consent, from the step-sharing switch. Once saved, the
// cached step-sharing state takes the new choice when it was read for the
// captured account and generation.
base::Status set_step_consent_for_account(LocalStore& store, AccountGate& gate,
                                          const AccountIdentity& captured,
                                          std::string_view identity, bool enabled,
                                          const base::Clock& clock = base::system_clock());

// Keys of the settings table that the program reads and writes.
namespace setting_keys {
inline constexpr std::string_view kOnboardingComplete = "native_onboarding_complete";
inline constexpr std::string_view kThemeLight = "native_theme_light";
inline constexpr std::string_view kLanguagePt = "native_language_pt";
inline constexpr std::string_view kLanguageVi = "native_language_vi";
inline constexpr std::string_view kStartupInitialized = "startup_initialized";
inline constexpr std::string_view kDevAccountPage = "native_dev_account_page";
inline constexpr std::string_view kWindowPrefix = "native_window_v1.";
}  // namespace setting_keys

}  // namespace local_store
