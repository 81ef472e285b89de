// The program's local data: the database files of the data folder, their
// identity and schema checks, and `LocalStore`, the one shared handle through
// which every subsystem reaches settings, the session in progress and the
// session history.
//
// Callers: core start-up opens the store once (open_local_store) after it
// holds "sessions.lock"; the session tracker, the host, the window-placement
// memory and the language setting use the shared handle. Every function here
// blocks on the file system and SQLite: call it on the blocking pool (or
// during start-up), never on a runtime worker or the UI thread.
//
// Locks: the store keeps two connections, each behind its own mutex: the
// local connection ("local.sqlite") and the movement connection
// ("local.sqlite" with "walkingpad.sqlite" attached as `movement`). No
// operation holds both at once; callers that also hold the session-tracker or
// account-state lock take those first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "sqlite.hpp"

namespace local_store {

// ------------------------------------------------------------ file identity

// Four ASCII letters read as a big-endian 32-bit integer, so that bytes 68 to
// 71 of the file header spell them in order.
constexpr std::uint32_t application_id_from_letters(std::string_view letters) {
    std::uint32_t id = 0;
    for (const char letter : letters.substr(0, 4)) {
        id = (id << 8) | static_cast<unsigned char>(letter);
    }
    return id;
}

inline constexpr std::uint32_t kLocalApplicationId = application_id_from_letters("WKCS");
inline constexpr std::uint32_t kMovementApplicationId = application_id_from_letters("WKWP");
inline constexpr std::uint32_t kRecognitionApplicationId = application_id_from_letters("WKRC");
inline constexpr std::int64_t kUserVersion = 1;

inline constexpr std::string_view kLocalFileName = "local.sqlite";
inline constexpr std::string_view kMovementFileName = "walkingpad.sqlite";

// One object of an expected schema: its name and its CREATE text exactly as
// SQLite keeps it in sqlite_master.sql.
struct SchemaEntry {
    std::string_view name;
    std::string_view sql;
};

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

// ----------------------------------------------------------- database files

// Opens the database file at `path`, or creates it complete when it is
// missing, and returns a checked read-write connection (busy timeout 2000 ms,
// synchronous NORMAL). A file is accepted only with `application_id`,
// user_version 1 and a schema equal to `expected` byte for byte; anything
// else is refused with a sentence ending "original retained." and the file is
// not written. A new file is built in a temporary sibling and renamed into
// place without replacing anything, so `path` never holds half a file.
base::Result<sqlite::Connection> open_or_create_database(const std::filesystem::path& path,
                                                         std::uint32_t application_id,
                                                         std::span<const SchemaEntry> expected);

// The three written forms of a PRAGMA value.
struct PragmaText {
    std::string_view value;  // written as a quoted SQL string literal
};
struct PragmaFlag {
    bool value;  // written as 1 or 0
};
struct PragmaInteger {
    std::int64_t value;
};

// Runs "PRAGMA [schema.]name = value". Schema and pragma names are the
// program's own words; anything but a plain identifier there is a
// programming error.
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaText value);
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaFlag value);
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaInteger value);

// Runs "PRAGMA [schema.]name" and returns column 0 of its first row.
sqlite::Result<std::int64_t> read_pragma_integer(sqlite::Connection& connection,
                                                 std::optional<std::string_view> schema,
                                                 std::string_view name);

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

// Deletes expired sessions and orphaned step rows and returns free pages to
// the file system; `with_movement` tells whether `connection` has the
// walking-pad schema attached. Runs without a transaction.
base::Status prune_expired_data(sqlite::Connection& connection, std::uint64_t now_ms,
                                bool with_movement);

// Checks or creates "walkingpad.sqlite", opens "local.sqlite" again with it
// attached as `movement`, repairs its rows and returns that connection.
base::Result<sqlite::Connection> open_movement_connection(
    const std::filesystem::path& local_path, const std::filesystem::path& movement_path);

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
