// The session tracker: the core's memory of play sessions. It holds the
// recent finished sessions, the sessions that ended but are not yet saved,
// the session in progress, the recognised games that are running and the
// ones the user stopped, and the channels through which it tells the rest
// of the core that something changed.
//
// A session starts for the recognised game the user is playing (the one in
// the foreground, else the one started last), is observed at every
// two-second tick, and ends when its process exits (also while its parent
// has not yet collected it) or its pid is handed to another program, when
// the user stops it, when the companion shuts down, when the computer
// sleeps or either clock jumps by more than six seconds (counted only up to
// the last observation), when the account changes while walking-pad steps
// are shared (the same game goes on in a new session), or, for
// automatically started sessions, when another recognised game has held the
// foreground at every tick for two minutes. Each tick that observes a
// running session saves it, so a companion that is killed loses at most the
// time since that tick: the next start finds the saved row and records the
// session as "interrupted". No host command starts a session by hand: the
// host stops one, or asks for a refresh whose tick may start one
// automatically.
//
// States and transitions (who performs each in brackets):
//
//              ┌──────────────── auto start [tick] ──────────────────┐
//              │                                                     ▼
//   ┌───▶ idle (no `active`)                              tracking (`active`,
//   │          ▲                                          `auto_started` or not)
//   │          ├── process exited, pid reused, stopped [host], ──────┤
//   │          │   switch due (then tracking the other game) [tick]  │
//   │          │                                                     │
//   │          └── account changed while steps are shared ◀──────────┘
//   │              [account sync]: observed once more and ended as
//   │              "interrupted", then tracking the same game in a new
//   │              session with the same `auto_started`, or idle when it
//   │              no longer runs
//   │
//   │   idle, tracking ──suspend [system sleep, clock gap]──▶ suspended
//   └── suspended ──resume [system wake, clock gap]── (restarts a session
//       that was not started automatically, when its process still runs:
//       tracking, else idle; the tick that follows may auto start)
//   any ──close_for_shutdown [core shutdown]──▶ shutting down (final)
//
// Beside these, `history_error` (the history could not be read) holds
// tracking back until a tick reads the history again [tick].
//
// Invariants:
//   (1) No session starts while suspended, shutting down or with a history
//       error; `tick` does nothing while suspended or shutting down.
//   (2) `auto_started` is false whenever no session is active, except after
//       `close_for_shutdown`: it ends the session and leaves the flag as it
//       was. Nothing reads the flag then: every reader asks for a session
//       first.
//   (3) Every end of a session (process exit, stop, suspend, clock gap,
//       switch, account change, shutdown) moves it to `finished` and
//       saves; a failed save keeps it there for the next one
//       (`save_error`).
//   (4) A clock gap ends the session at its last observation, as a suspend
//       followed by a resume.
//   (5) `shutting_down` is never cleared.
//
// The status the host shows (`tracking_status_text`, a `TrackingStatus`):
// StorageError while a storage error is present, else Tracking with a
// session, else Paused when every running recognised game was stopped by
// the user, else the status game recognition wrote (`status_text`).
//
// Callers: core start-up creates the one tracker; the tick loop, the host's
// commands, the suspend and resume handlers and core shutdown call it; the
// account sync (`sync_account`, before each of those and when the account
// changes) applies the account; the recognition status
// (recognition_status.hpp) writes `candidates`, `status_text` and
// `recognition_message` from game recognition's result.
//
// Threads and locks: the tracker takes no lock of its own. Every call is
// made with the core's tracker lock held, on a thread that may block (the
// blocking pool): the calls read the local store, the process list, the
// foreground window and the title presenter synchronously, and send on the
// watch channels with the lock still held. The tracker lock comes before the
// store's connection mutexes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/runtime/channels.hpp"

namespace auth {
class AccountService;
struct AccountIdentity;
}  // namespace auth

namespace services {

using local_store::EndReason;
using local_store::SessionRecord;
using local_store::TitleSource;

// A point on the tracker's monotonic time line: the time elapsed since the
// tracker was created (its `clock_base`). Never negative.
using Monotonic = std::chrono::nanoseconds;

// A longer jump of either clock since the last observation counts as a sleep.
inline constexpr std::chrono::seconds kClockGapLimit{6};
// How long another recognised game must hold the foreground before an
// automatically started session switches to it.
inline constexpr std::chrono::seconds kSwitchDelay{120};
// Most finished sessions kept in `recent`.
inline constexpr std::size_t kRecentLimit = 200;
// Longest title, in characters (Unicode scalar values).
inline constexpr std::size_t kTitleMaxCharacters = 160;

inline constexpr std::string_view kSessionAlreadyRunning =
    "A session is already running. Stop it before selecting another app.";
inline constexpr std::string_view kProcessUnavailable =
    "That process is no longer available. Refresh and choose it again.";

// The tracking status: the tracker's own (StorageError, Tracking, Paused),
// then those that game recognition decides (recognition_status.hpp:
// Identifying, ServiceUnavailable, Waiting, GameNotIdentified,
// IdentificationPaused, SignInRequired). Off belongs to the statuses a
// tracker status record may carry but is never reported by this tracker.
enum class TrackingStatus : std::uint8_t {
    Off,
    Waiting,
    Identifying,
    IdentificationPaused,
    ServiceUnavailable,
    GameNotIdentified,
    SignInRequired,
    Tracking,
    Paused,
    StorageError,
};

// The status's own text ("off", "waiting", "identifying",
// "identification_paused", "service_unavailable", "game_not_identified",
// "sign_in_required", "tracking", "paused", "storage_error"), and back:
// nothing for a text this build does not know.
std::string_view to_text(TrackingStatus status);
std::optional<TrackingStatus> parse_tracking_status(std::string_view text);

// One running process. Two identities are the same process only when pid,
// start time and name (byte for byte) all agree, so a reused pid never
// passes for the program that had it before.
struct ProcessIdentity {
    std::string name;           // image name, UTF-8 with U+FFFD for bad bytes
    std::uint64_t started = 0;  // start time, whole Unix seconds
    std::uint32_t pid = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// The session in progress.
struct ActiveSession {
    std::string app_name;
    std::uint64_t process_started = 0;
    std::uint32_t pid = 0;
    std::optional<std::string> upload_id;
    std::optional<std::string> title;  // at most kTitleMaxCharacters characters
    Monotonic started_mono{0};
    Monotonic observed_mono{0};  // when the process was last seen running
    std::uint64_t started_at_ms = 0;
    std::uint64_t elapsed_secs = 0;  // from the start to the last observation
    std::uint64_t observed_at_ms = 0;
    std::optional<TitleSource> title_source;

    ProcessIdentity process() const { return {app_name, process_started, pid}; }
};

// Another recognised game in the foreground, and since when.
struct SwitchCandidate {
    ProcessIdentity process;
    Monotonic first_seen{0};
};

// The account that finished sessions and walking-pad steps are attributed
// to, as last applied by the account sync.
struct UploadBinding {
    std::string account_id;
    std::uint64_t generation = 0;
    std::uint64_t bound_at_ms = 0;
    bool movement_consent = false;
    bool authenticated = false;
};

// The session in progress as the window shows it. The window's clock counts
// on from `observed` with `elapsed` as its base.
struct SessionView {
    std::string app_name;
    std::optional<std::string> upload_id;
    std::optional<std::string> title;
    std::chrono::nanoseconds elapsed{0};
    base::MonoTime observed{};
    std::uint64_t started_at_ms = 0;
    std::uint64_t elapsed_secs = 0;
};

struct TrackingState {
    std::optional<std::string> detail;
    TrackingStatus status = TrackingStatus::Identifying;
    bool ready = false;
    bool auto_started = false;

    bool operator==(const TrackingState&) const = default;
};

// The status record the host shows.
struct TrackerStatus {
    std::vector<SessionRecord> recent;  // empty in the light session view
    std::optional<SessionView> session;
    std::optional<std::string> error;  // the history error, else the save error
    TrackingState tracking;
};

// The title of a running process and where it came from; nothing when the
// process no longer runs with that name and start time or has no title.
struct SessionTitle {
    std::string display_name;
    TitleSource source = TitleSource::Metadata;
};
using TitlePresenter = std::function<std::optional<SessionTitle>(
    std::uint32_t pid, std::string_view name, std::uint64_t started)>;

// The process that owns the foreground window now; 0 when there is none or
// the window system cannot be asked.
using ForegroundProbe = std::function<std::uint32_t()>;
// The probe of this desktop (the window system's active window).
ForegroundProbe system_foreground_probe();

// Where the tracker tells the core that something changed.
struct TrackerChannels {
    rt::WatchSender<rt::Unit> sync_wake;        // something new to upload
    rt::WatchSender<rt::Unit> tracker_changed;  // the status the host shows changed
    rt::WatchSender<bool> tick_wanted;          // whether periodic ticks are needed
};

// What the tracker works with.
struct TrackerDependencies {
    std::shared_ptr<local_store::LocalStore> store;
    platform::ProcessSource* processes = nullptr;  // never null
    ForegroundProbe foreground;
    TitlePresenter present;
    const base::Clock* clock = nullptr;  // never null
    TrackerChannels channels;
};

// What core start-up learned of the local store.
struct TrackerStart {
    std::vector<SessionRecord> recent;
    std::optional<std::string> history_error;  // the history could not be read
    bool local_data_ok = true;
    std::optional<std::string> local_data_error;
};

class SessionTracker {
  public:
    SessionTracker(TrackerDependencies dependencies, TrackerStart start);
    SessionTracker(const SessionTracker&) = delete;
    SessionTracker& operator=(const SessionTracker&) = delete;

    // ---- State (guarded by the core's tracker lock) ----
    std::vector<SessionRecord> recent;    // newest first, at most kRecentLimit
    std::vector<SessionRecord> finished;  // ended, not yet saved
    std::optional<ActiveSession> active;
    std::vector<ProcessIdentity> candidates;  // recognised games running
    std::vector<ProcessIdentity> stopped;     // stopped by the user while running
    std::optional<std::string> local_data_error;
    std::optional<std::string> recognition_message;
    // The account identity last applied to recognition; nothing while the
    // account service could not report one.
    std::optional<local_store::AccountIdentity> identity;
    TrackingStatus status_text = TrackingStatus::Identifying;
    bool local_data_ok = true;
    bool auto_started = false;              // false whenever no session is active
    std::optional<std::string> save_error;  // the last save failed; the next retries
    // The history could not be read at start: nothing is saved and no
    // session starts. Each tick reads it again (opening a store that could
    // not open), and once it reads, tracking goes on as after a normal start.
    std::optional<std::string> history_error;
    std::optional<SwitchCandidate> switch_candidate;
    std::optional<UploadBinding> upload_binding;
    std::optional<ProcessIdentity> remembered_app;  // a manual session ended by a suspend
    // The active-session row last written: outer nothing until the first
    // write, inner nothing when the write removed the row.
    std::optional<std::optional<SessionRecord>> last_saved;
    bool suspended = false;
    bool shutting_down = false;  // never cleared

    platform::ProcessList& process_list() { return process_list_; }
    local_store::LocalStore& store() { return *store_; }
    const std::shared_ptr<local_store::LocalStore>& shared_store() const { return store_; }

    // ---- Clocks ----
    // Time since `clock_base`.
    Monotonic monotonic_now() const;
    std::uint64_t wall_now() const { return clock_->wall_ms(); }
    base::MonoTime clock_base() const { return clock_base_; }
    const base::Clock& clock() const { return *clock_; }

    // ---- Signals ----
    void send_tick_wanted();
    void send_tracker_changed();
    void send_sync_wake();

    // ---- Starting ----
    // Starts a session for the chosen recognised game when nothing is tracked.
    void auto_start_from_foreground();
    // Runs start_manual_session at now inside a "tracking.start" record.
    base::Status start_selected_now(const ProcessIdentity& candidate,
                                    const std::optional<ProcessIdentity>& observed);
    // Verifies the candidate against the observed process and installs the
    // session, without upload id or title.
    base::Status start_manual_session(const ProcessIdentity& candidate,
                                      const std::optional<ProcessIdentity>& observed,
                                      Monotonic mono_now, std::uint64_t wall_now);
    // Gives the session just started its upload id and title.
    void start_session_for(const ProcessIdentity& candidate);
    // Stores `id` when a session is active and has none.
    void set_upload_id(std::string id);

    // ---- Observing and ending ----
    void tick();
    bool gap_exceeded(Monotonic mono_now, std::uint64_t wall_now,
                      std::chrono::nanoseconds limit = kClockGapLimit) const;
    // Records an observation; ends the session as "process_exited" unless
    // `observed` is the session's process.
    void touch(const std::optional<ProcessIdentity>& observed, Monotonic mono_now,
               std::uint64_t wall_now);
    bool end_session(EndReason reason, Monotonic mono_now, std::uint64_t wall_now);
    // Ends the session as "interrupted" at its last observation.
    bool close_at_last_observation();
    // Whether an automatically started session should switch to the game in
    // the foreground now.
    bool switch_due(bool foreground_known, std::uint32_t foreground_pid, Monotonic mono_now);
    // Whether a recognised game other than the session's own could take
    // over now (switch_due's conditions that need no foreground).
    bool switch_possible() const;
    // A running candidate that is not the session's own game and was not
    // stopped by the user.
    bool could_take_over(const ProcessIdentity& candidate, const ProcessIdentity& own) const;
    void stop_current();
    void suspend();
    // True when the tracker was suspended and is now resumed.
    bool resume();
    void close_for_shutdown();
    void push_finished(SessionRecord record);
    // Tells the core that game recognition changed the recognised games or
    // the recognition status: wakes the tick loop when ticks become wanted
    // and the host's status view.
    void publish_state();

    // ---- Saving ----
    // Saves the finished sessions and the active-session row when either
    // changed, and retries a failed save. Raises `tracker_changed` after a
    // save, except one that only moved the running session's clock.
    void persist();
    // While `history_error` is set: reads the history again, from a store
    // opened afresh when the one at start could not open; once it reads,
    // clears the error, takes the store's state and saves as start-up does.
    void retry_history();
    // Prunes expired local data and rereads `recent`.
    void reload_recent_sessions(std::uint64_t wall_now);
    void requeue_finished(std::vector<SessionRecord> records);
    void replace_recent(std::vector<SessionRecord> records) { recent = std::move(records); }

    // ---- Following the account ----
    // Applies the account service's current identity: renews the upload
    // binding, restarts a session whose steps were shared when the account
    // itself changed, and resets recognition when the identity changed.
    void sync_account(const auth::AccountService& account);
    // The same with an identity already read (a failure counts as no account).
    void sync_account_with(const base::Result<auth::AccountIdentity>& reading);
    // Stores one walking-pad reading for the bound account. False, without
    // an error, when the tracker cannot take it now or the account, its
    // generation or its binding time do not fit. The caller holds the
    // account still (`AccountService::with_state_locked`).
    base::Result<bool> save_movement_interval(std::string_view account_id, std::uint64_t generation,
                                              const local_store::MovementStepInterval& interval);
    // The next sessions to upload for `identity`, when it is the bound,
    // authenticated account; otherwise none.
    base::Result<std::vector<local_store::UploadSession>> prepare_upload_batch(
        const local_store::AccountIdentity& identity);

    // ---- Views ----
    TrackerStatus build_status(Monotonic mono_now, base::MonoTime instant_now,
                               std::optional<std::string> error) const;
    TrackerStatus status_snapshot() const;
    // The session in progress in its saved form: ended at the last
    // observation, as "interrupted".
    std::optional<SessionRecord> active_session_row() const;
    std::optional<SessionView> session_view(Monotonic mono_now, base::MonoTime instant_now) const;
    bool tick_wanted_value() const;

  private:
    std::optional<ProcessIdentity> refresh_and_find(std::uint32_t pid);
    void prune_exited(std::vector<ProcessIdentity>& list) const;
    bool storage_error_present() const { return save_error || history_error; }

    std::shared_ptr<local_store::LocalStore> store_;
    platform::ProcessList process_list_;
    ForegroundProbe foreground_;
    TitlePresenter present_;
    const base::Clock* clock_;
    TrackerChannels channels_;
    base::MonoTime clock_base_;
};

// The recognised game a session should start for: the only eligible one,
// else the one in the foreground, else the one started last (then the
// greatest pid). Processes in `stopped` are not eligible; nothing when the
// local store is unusable.
std::optional<ProcessIdentity> match_foreground_candidate(const SessionTracker& tracker,
                                                          bool foreground_known,
                                                          std::uint32_t foreground_pid);

// The tracking status the host shows.
TrackingState tracking_status_text(const SessionTracker& tracker, bool session_active,
                                   bool storage_error);

// Why tracking is held: "The companion is shutting down." or "Tracking
// will resume after the computer wakes.", or nothing.
std::optional<std::string_view> tracking_pause_message(const SessionTracker& tracker);

inline constexpr std::string_view kShuttingDown = "The companion is shutting down.";
inline constexpr std::string_view kSuspended = "Tracking will resume after the computer wakes.";

// A new upload id: a version-4 UUID in lower-case text.
std::string new_upload_id();

// The process `pid` in `list`, when the list holds it with a start time and
// a name that is not blank.
std::optional<ProcessIdentity> find_running_process(const platform::ProcessList* list,
                                                    std::uint32_t pid);

// Stores `title`, trimmed and cut to kTitleMaxCharacters, as the active
// session's title; a blank title or no session changes nothing.
void truncate_title(SessionTracker& tracker, std::string_view title, TitleSource source);

}  // namespace services
