// The session tracker: starting, observing, ending and saving sessions.

#include "native-core/services/session_tracker.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "native-core/base/bytes.hpp"
#include "native-core/base/text.hpp"
#include "native-core/operations.hpp"
#include "native-core/platform/foreground_window.hpp"

namespace services {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// a − b, or zero when b is later.
Monotonic since(Monotonic a, Monotonic b) {
    return a > b ? a - b : Monotonic{0};
}

// Fractions are dropped, so 1.9 s gives 1. The cast to unsigned needs a duration of zero or more,
// which holds because callers pass the result of since().
std::uint64_t whole_seconds(Monotonic duration) {
    return static_cast<std::uint64_t>(duration_cast<seconds>(duration).count());
}

// Matches on the whole identity, not the pid alone, so a new process that reuses a listed pid is
// not taken for the old one.
bool contains(const std::vector<ProcessIdentity>& list, const ProcessIdentity& process) {
    return std::find(list.begin(), list.end(), process) != list.end();
}

// An empty row stays empty, which tells the store that no session is running. The row's end time
// is saved as the time of last observation, and its end reason is not carried over.
std::optional<local_store::ActiveSessionRecord> saved_form(
    const std::optional<SessionRecord>& row) {
    if (!row)
        return std::nullopt;
    local_store::ActiveSessionRecord record;
    record.app_name = row->app_name;
    record.upload_id = row->upload_id;
    record.title = row->title;
    record.title_source = row->title_source;
    record.started_at_ms = row->started_at_ms;
    record.observed_at_ms = row->ended_at_ms;
    record.elapsed_secs = row->elapsed_secs;
    return record;
}

// Whether two saved forms of the active-session row are the same running
// session, apart from how long it has run.
bool only_the_clock_moved(const std::optional<SessionRecord>& before,
                          const std::optional<SessionRecord>& after) {
    // A session that appeared or went away is a real change, so a missing side gives false.
    if (!before || !after)
        return false;
    // The two clock fields are copied from the earlier row and the rest is compared as a whole. A
    // row that went from 60 to 65 elapsed seconds still counts as the same; one that also gained a
    // title does not.
    SessionRecord moved = *after;
    moved.ended_at_ms = before->ended_at_ms;
    moved.elapsed_secs = before->elapsed_secs;
    return moved == *before;
}

}  // namespace

// Pid 0 stands for "no foreground process known"; callers turn it back into a flag by testing for
// nonzero.
ForegroundProbe system_foreground_probe() {
    return [] { return platform::probe_foreground_pid().value_or(0); };
}

std::string new_upload_id() {
    return base::uuid_v4();
}

// A process without a start time or with a blank name counts as not running, because it could not
// be told apart from a later process with the same pid. The name is returned untrimmed, so
// comparisons see it as the process list gave it.
std::optional<ProcessIdentity> find_running_process(const platform::ProcessList* list,
                                                    std::uint32_t pid) {
    if (list == nullptr)
        return std::nullopt;
    const platform::ProcessInfo* info = list->find(pid);
    if (info == nullptr || info->start_time == 0 || base::trim_white_space(info->name).empty())
        return std::nullopt;
    return ProcessIdentity{info->name, info->start_time, pid};
}

// Stores a title on the running session, cut to kTitleMaxCharacters. A blank title leaves the
// earlier title and its source untouched.
void truncate_title(SessionTracker& tracker, std::string_view title, TitleSource source) {
    if (!tracker.active)
        return;
    const std::string_view trimmed = base::trim_white_space(title);
    if (trimmed.empty())
        return;
    // The limit counts decoded characters while end counts bytes, and each decode moves end past
    // one character. The cut therefore never splits a multi-byte character: after "é" and "a", end
    // is 3 and the count is 2.
    std::size_t end = 0;
    for (std::size_t characters = 0; end < trimmed.size() && characters < kTitleMaxCharacters;
         ++characters) {
        base::decode_utf8(trimmed, end);
    }
    tracker.active->title = std::string(trimmed.substr(0, end));
    tracker.active->title_source = source;
}

// Picks the process to track among candidates the user has not stopped: a sole one wins outright,
// then the one in the foreground, then the one started last. Nothing is picked while local data is
// unusable.
std::optional<ProcessIdentity> match_foreground_candidate(const SessionTracker& tracker,
                                                          bool foreground_known,
                                                          std::uint32_t foreground_pid) {
    if (!tracker.local_data_ok || tracker.local_data_error)
        return std::nullopt;
    std::vector<const ProcessIdentity*> eligible;
    for (const auto& candidate : tracker.candidates) {
        if (!contains(tracker.stopped, candidate))
            eligible.push_back(&candidate);
    }
    // A single eligible candidate is taken even when another window is in front, or when the
    // foreground is unknown.
    if (eligible.size() == 1)
        return *eligible.front();
    if (foreground_known && foreground_pid != 0) {
        for (const ProcessIdentity* candidate : eligible) {
            if (candidate->pid == foreground_pid)
                return *candidate;
        }
    }
    if (eligible.empty())
        return std::nullopt;
    // Equal start times are settled by the higher pid, so the choice does not depend on list
    // order: of (100, pid 7) and (100, pid 9), pid 9 wins.
    const auto latest = std::max_element(
        eligible.begin(), eligible.end(), [](const ProcessIdentity* a, const ProcessIdentity* b) {
            return std::pair(a->started, a->pid) < std::pair(b->started, b->pid);
        });
    return **latest;
}

namespace {

struct StatusText {
    TrackingStatus status;
    std::string_view text;
};
// One table serves both directions, so to_text and parse_tracking_status cannot disagree. The
// array size must match the number of rows: a size too large would add rows with empty text, which
// an empty input would then match.
constexpr std::array<StatusText, 10> kStatusTexts{{
    {TrackingStatus::Off, "off"},
    {TrackingStatus::Waiting, "waiting"},
    {TrackingStatus::Identifying, "identifying"},
    {TrackingStatus::IdentificationPaused, "identification_paused"},
    {TrackingStatus::ServiceUnavailable, "service_unavailable"},
    {TrackingStatus::GameNotIdentified, "game_not_identified"},
    {TrackingStatus::SignInRequired, "sign_in_required"},
    {TrackingStatus::Tracking, "tracking"},
    {TrackingStatus::Paused, "paused"},
    {TrackingStatus::StorageError, "storage_error"},
}};

}  // namespace

// A status without a row in the table gives an empty view rather than an error.
std::string_view to_text(TrackingStatus status) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.status == status)
            return entry.text;
    }
    return {};
}

// The match is exact, including case; unknown text gives no status.
std::optional<TrackingStatus> parse_tracking_status(std::string_view text) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.text == text)
            return entry.status;
    }
    return std::nullopt;
}

// The order of the tests is the order of importance: a storage error hides a running session, and
// a running session hides Paused. Paused needs at least one candidate and every candidate stopped;
// otherwise the status set by recognition shows through.
TrackingState tracking_status_text(const SessionTracker& tracker, bool session_active,
                                   bool storage_error) {
    TrackingState state;
    if (storage_error || tracker.local_data_error || !tracker.local_data_ok) {
        state.status = TrackingStatus::StorageError;
    } else if (session_active) {
        state.status = TrackingStatus::Tracking;
    } else if (!tracker.candidates.empty() && !tracker.stopped.empty() &&
               std::all_of(tracker.candidates.begin(), tracker.candidates.end(),
                           [&](const ProcessIdentity& candidate) {
                               return contains(tracker.stopped, candidate);
                           })) {
        state.status = TrackingStatus::Paused;
    } else {
        state.status = tracker.status_text;
    }
    // The local data error takes the place of the recognition message. A failed save passed in as
    // storage_error changes the status alone, so ready can still be true then.
    state.detail =
        tracker.local_data_error ? tracker.local_data_error : tracker.recognition_message;
    state.ready = tracker.local_data_ok;
    state.auto_started = session_active && tracker.auto_started;
    return state;
}

// ---- SessionTracker ----

SessionTracker::SessionTracker(TrackerDependencies dependencies, TrackerStart start)
    : recent(std::move(start.recent)),
      local_data_error(std::move(start.local_data_error)),
      local_data_ok(start.local_data_ok),
      history_error(std::move(start.history_error)),
      store_(std::move(dependencies.store)),
      process_list_(*dependencies.processes),
      foreground_(std::move(dependencies.foreground)),
      present_(std::move(dependencies.present)),
      clock_(dependencies.clock),
      channels_(std::move(dependencies.channels)),
      clock_base_(clock_->mono()) {}

// Time since the tracker was built, never negative. Every monotonic time kept on a session or a
// switch candidate is on this scale, so values from another base must not be mixed in.
Monotonic SessionTracker::monotonic_now() const {
    const auto elapsed = clock_->mono() - clock_base_;
    return elapsed > Monotonic{0} ? duration_cast<Monotonic>(elapsed) : Monotonic{0};
}

// ---- Starting ----

void SessionTracker::auto_start_from_foreground() {
    // Nothing starts while the history cannot be read, because persist() writes nothing in that
    // state. A session already running is left alone.
    if (shutting_down || suspended || active || history_error)
        return;
    const std::uint32_t foreground = foreground_ ? foreground_() : 0;
    const auto candidate = match_foreground_candidate(*this, foreground != 0, foreground);
    if (!candidate)
        return;
    // The candidate list may be older than the process itself, so the pid is looked up afresh.
    // start_manual_session refuses the start if the process has gone or the pid now belongs to
    // another.
    const auto observed = refresh_and_find(candidate->pid);
    if (!start_selected_now(*candidate, observed))
        return;  // the operation record keeps the failure
    // The upload id, the title and auto_started are set before the save, so the first saved row
    // already carries the id and any title found.
    start_session_for(*candidate);
    auto_started = true;
    persist();
}

// Wraps start_manual_session in an operation measurement, so a refused start is recorded as a
// failure as well as returned.
base::Status SessionTracker::start_selected_now(const ProcessIdentity& candidate,
                                                const std::optional<ProcessIdentity>& observed) {
    auto measurement = operations::begin_operation(operations::Operation::TrackingStart);
    const Monotonic mono = monotonic_now();
    const std::uint64_t wall = wall_now();
    auto started = start_manual_session(candidate, observed, mono, wall);
    operations::finish_operation(std::move(measurement), started ? operations::Outcome::Success
                                                                 : operations::Outcome::Failure);
    return started;
}

// Fills in the active session but does not set an upload id, save or touch auto_started; those are
// left to the caller. It fails when a session is running or when the fresh observation is not
// exactly the candidate.
base::Status SessionTracker::start_manual_session(const ProcessIdentity& candidate,
                                                  const std::optional<ProcessIdentity>& observed,
                                                  Monotonic mono_now, std::uint64_t wall_now) {
    if (active)
        return base::fail(std::string(kSessionAlreadyRunning));
    if (candidate.started == 0 || base::trim_white_space(candidate.name).empty() || !observed ||
        *observed != candidate) {
        return base::fail(std::string(kProcessUnavailable));
    }
    ActiveSession session;
    session.app_name = candidate.name;
    session.process_started = candidate.started;
    session.pid = candidate.pid;
    // Start and last observation begin equal on both clocks, so the first gap check measures from
    // the start.
    session.started_mono = mono_now;
    session.observed_mono = mono_now;
    session.started_at_ms = wall_now;
    session.observed_at_ms = wall_now;
    active = std::move(session);
    return base::ok();
}

void SessionTracker::start_session_for(const ProcessIdentity& candidate) {
    // The id is set before the early return, so a session gets one even when no title lookup is
    // available.
    set_upload_id(new_upload_id());
    if (!present_)
        return;
    if (auto title = present_(candidate.pid, candidate.name, candidate.started))
        truncate_title(*this, title->display_name, title->source);
}

void SessionTracker::set_upload_id(std::string id) {
    // An id once given is kept, so a session has the same id in every save.
    if (active && !active->upload_id)
        active->upload_id = std::move(id);
}

// ---- Observing and ending ----

bool SessionTracker::gap_exceeded(Monotonic mono_now, std::uint64_t wall_now,
                                  std::chrono::nanoseconds limit) const {
    if (!active)
        return false;
    // The comparison is strict: a gap exactly as long as the limit is still accepted.
    if (since(mono_now, active->observed_mono) > limit)
        return true;
    // The wall clock is checked too, since a monotonic clock may stand still during sleep. The
    // jump counts in both directions, and the larger value comes first so the unsigned subtraction
    // cannot wrap. With a limit of 60,000 ms, going from 1,000,000 back to 930,000 is a jump of
    // 70,000 and exceeds it.
    const std::uint64_t observed = active->observed_at_ms;
    const std::uint64_t wall_jump = wall_now > observed ? wall_now - observed : observed - wall_now;
    const auto limit_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return wall_jump > limit_ms;
}

void SessionTracker::touch(const std::optional<ProcessIdentity>& observed, Monotonic mono_now,
                           std::uint64_t wall_now) {
    // Records one observation and ends the session if its process is gone, so callers must check
    // active again afterwards. Gaps must be checked before this call, because it moves the last
    // observation to now.
    if (!active)
        return;
    active->elapsed_secs = whole_seconds(since(mono_now, active->started_mono));
    active->observed_at_ms = wall_now;
    active->observed_mono = mono_now;
    // A different process under the same pid counts as an exit too.
    if (!observed || *observed != active->process())
        end_session(EndReason::ProcessExited, mono_now, wall_now);
}

// Ends the session as of the given times and queues it, without saving; the caller must call
// persist(). With no session it returns false and changes nothing, so callers may call it after
// touch() or close_at_last_observation() has already ended the session.
bool SessionTracker::end_session(EndReason reason, Monotonic mono_now, std::uint64_t wall_now) {
    if (!active)
        return false;
    ActiveSession session = std::move(*active);
    active.reset();
    SessionRecord record;
    record.app_name = std::move(session.app_name);
    record.upload_id = std::move(session.upload_id);
    record.title = std::move(session.title);
    record.title_source = session.title_source;
    record.started_at_ms = session.started_at_ms;
    // A wall clock set back by less than a gap still moves on the end, never
    // before the start; the elapsed seconds count on the monotonic clock.
    record.ended_at_ms = std::max(wall_now, session.started_at_ms);
    record.elapsed_secs = whole_seconds(since(mono_now, session.started_mono));
    record.end_reason = reason;
    push_finished(std::move(record));
    return true;
}

// Unlike end_session, this leaves out the time since the last observation. A session last seen
// after 600 s and noticed again after 30,000 s is recorded as 600 s long, with the reason
// Interrupted.
bool SessionTracker::close_at_last_observation() {
    auto row = active_session_row();
    if (!row)
        return false;
    active.reset();
    push_finished(std::move(*row));
    return true;
}

void SessionTracker::push_finished(SessionRecord record) {
    // The record goes to two lists: finished waits for the store, while recent is the newest-first
    // list cut at kRecentLimit. It is copied here because the next line moves it away.
    finished.push_back(record);
    recent.insert(recent.begin(), std::move(record));
    if (recent.size() > kRecentLimit)
        recent.resize(kRecentLimit);
}

bool SessionTracker::could_take_over(const ProcessIdentity& candidate,
                                     const ProcessIdentity& own) const {
    return candidate != own && !contains(stopped, candidate);
}

bool SessionTracker::switch_possible() const {
    // Only sessions that started by themselves can be switched; one the user started stays until
    // it ends or is stopped.
    if (!active || !auto_started || !local_data_ok)
        return false;
    const ProcessIdentity own = active->process();
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const ProcessIdentity& c) { return could_take_over(c, own); });
}

// Tells whether another candidate has held the foreground for kSwitchDelay. It keeps its progress
// in switch_candidate between calls, so it must be asked at every tick.
bool SessionTracker::switch_due(bool foreground_known, std::uint32_t foreground_pid,
                                Monotonic mono_now) {
    if (!active || !auto_started || !local_data_ok || !foreground_known || foreground_pid == 0 ||
        candidates.empty()) {
        // Losing the foreground answer drops the wait, so the delay has to run again from the
        // start.
        switch_candidate.reset();
        return false;
    }
    const ProcessIdentity own = active->process();
    const ProcessIdentity* found = nullptr;
    for (const auto& candidate : candidates) {
        if (candidate.pid == foreground_pid && could_take_over(candidate, own)) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        switch_candidate.reset();
        return false;
    }
    // The first sight of a candidate only starts its wait, and a different one restarts it. If the
    // delay were 10 s and the candidate first seen at 100 s, a call at 109 s gives false and one
    // at 110 s gives true.
    if (!switch_candidate || switch_candidate->process != *found) {
        switch_candidate = SwitchCandidate{*found, mono_now};
        return false;
    }
    if (since(mono_now, switch_candidate->first_seen) >= kSwitchDelay) {
        switch_candidate.reset();
        return true;
    }
    return false;
}

void SessionTracker::tick() {
    if (shutting_down || suspended)
        return;
    retry_history();
    // This comes before touch(), which would count the gap as time played.
    if (gap_exceeded(monotonic_now(), wall_now())) {
        // The computer slept or a clock jumped: the session ends where it
        // was last seen, and the resume starts again what still runs.
        suspend();
        // resume() calls tick() again. That does not loop: the old session is closed, and one
        // started by resume() has a fresh observation.
        resume();
        return;
    }
    const TrackingState before =
        tracking_status_text(*this, active.has_value(), storage_error_present());

    // One refresh covers the session, the candidates and the stopped processes, and the lookups
    // below rely on it. Sorting comes first because unique() removes only neighbouring duplicates:
    // {42, 7, 42} becomes {7, 42}.
    std::vector<std::uint32_t> pids;
    if (active)
        pids.push_back(active->pid);
    for (const auto& process : candidates) pids.push_back(process.pid);
    for (const auto& process : stopped) pids.push_back(process.pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (!pids.empty())
        process_list_.refresh(pids);

    const bool had_session = active.has_value();
    if (active) {
        const auto observed = find_running_process(&process_list_, active->pid);
        // Whether this tick ends the session is known only after touch(), so the measurement
        // starts beforehand and is discarded if the session goes on.
        auto measurement = operations::begin_operation(operations::Operation::TrackingStop);
        touch(observed, monotonic_now(), wall_now());
        if (active) {
            operations::discard_operation(std::move(measurement));
            // The observation is saved at once, so a companion that is
            // killed loses no more than the time since this tick.
            persist();
        } else {
            operations::finish_operation(std::move(measurement), operations::Outcome::Success);
            persist();
            send_sync_wake();
        }
    }
    // Retries a failed save when no session ran; with a session, the branch above has already
    // saved.
    if (!had_session && save_error && !history_error)
        persist();
    // The flag describes the running session, so it must not outlive it.
    if (!active)
        auto_started = false;

    // Exited entries go before the automatic start, so it cannot pick a dead process. Dropping
    // them from stopped also lets a game the user stopped be tracked again once it is restarted.
    prune_exited(stopped);
    prune_exited(candidates);

    auto_start_from_foreground();

    // The foreground is asked for only when another game could take over:
    // with none, the answer could not change what switch_due says.
    const std::uint32_t foreground = foreground_ && switch_possible() ? foreground_() : 0;
    const Monotonic mono = monotonic_now();
    if (switch_due(foreground != 0, foreground, mono)) {
        if (end_session(EndReason::Switched, mono, wall_now())) {
            // The new start sets the flag again if it succeeds. The old game is still a candidate
            // here, so the foreground is what favours the new one.
            auto_started = false;
            persist();
            send_sync_wake();
            auto_start_from_foreground();
        }
    }

    // Pruning can empty the lists without any save, so the wish for further ticks is worked out
    // again here.
    send_tick_wanted();
    const TrackingState after =
        tracking_status_text(*this, active.has_value(), storage_error_present());
    if (after != before)
        send_tracker_changed();
}

// Ends the session at the user's request and keeps its process from being started again
// automatically.
void SessionTracker::stop_current() {
    auto measurement = operations::begin_operation(operations::Operation::TrackingStop);
    const bool was_active = active.has_value();
    if (active) {
        // Copied now, because the calls below may clear the active session.
        const ProcessIdentity noted = active->process();
        const auto observed = refresh_and_find(noted.pid);
        // After a gap the session closes where it was last seen, and touch() and end_session()
        // then find nothing to do.
        if (gap_exceeded(monotonic_now(), wall_now()))
            close_at_last_observation();
        touch(observed, monotonic_now(), wall_now());
        // Only a process that still runs is noted as stopped. Without this, the next tick would
        // start tracking it again.
        if (observed && *observed == noted && !contains(stopped, noted))
            stopped.push_back(noted);
    }
    end_session(EndReason::UserStopped, monotonic_now(), wall_now());
    operations::finish_operation(std::move(measurement), was_active
                                                             ? operations::Outcome::Success
                                                             : operations::Outcome::Unavailable);
    auto_started = false;
    persist();
    if (was_active)
        send_sync_wake();
}

void SessionTracker::suspend() {
    if (shutting_down || suspended)
        return;
    suspended = true;
    // Only a session the user started is remembered. One that started by itself is found again
    // from the candidates after the resume.
    if (active && !auto_started) {
        remembered_app = active->process();
    } else {
        remembered_app.reset();
    }
    switch_candidate.reset();
    auto_started = false;
    const bool closed = close_at_last_observation();
    persist();
    if (closed)
        send_sync_wake();
}

bool SessionTracker::resume() {
    if (!suspended || shutting_down)
        return false;
    // Cleared before tick(), which returns at once while suspended.
    suspended = false;
    // Taken out in one step, so a remembered process is tried once and not again at a later
    // resume.
    const auto remembered = std::exchange(remembered_app, std::nullopt);
    if (remembered) {
        const auto observed = refresh_and_find(remembered->pid);
        if (!history_error &&
            start_manual_session(*remembered, observed, monotonic_now(), wall_now())) {
            start_session_for(*remembered);
            // The session stays a manual one, so switch_due() will not replace it.
            auto_started = false;
            persist();
        }
    }
    tick();
    // Sent even when tick() saw no change, since tick() compares only its own start and end, not
    // the state before the resume.
    send_tracker_changed();
    return true;
}

void SessionTracker::close_for_shutdown() {
    if (shutting_down)
        return;
    // Set first, so the save below also reports that no more ticks are wanted.
    shutting_down = true;
    auto measurement = operations::begin_operation(operations::Operation::TrackingStop);
    const bool was_active = active.has_value();
    // As in stop_current(), a gap closes the session at its last observation and leaves
    // end_session() with nothing to do.
    if (gap_exceeded(monotonic_now(), wall_now()))
        close_at_last_observation();
    end_session(EndReason::CompanionClosed, monotonic_now(), wall_now());
    operations::finish_operation(std::move(measurement), was_active
                                                             ? operations::Outcome::Success
                                                             : operations::Outcome::Unavailable);
    persist();
}

// ---- Saving ----

void SessionTracker::persist() {
    // Finished sessions stay queued meanwhile and go out with the save that follows a successful
    // retry_history().
    if (history_error)
        return;
    std::vector<SessionRecord> saving = std::exchange(finished, {});
    const auto row = active_session_row();
    // Skips the write when nothing changed. A queued session, an earlier failure or the lack of
    // any save so far each force it.
    if (saving.empty() && !save_error && last_saved && *last_saved == row) {
        send_tick_wanted();
        return;
    }
    // A running session's row moves at every tick; when nothing but its
    // clock moved, the window has nothing new to show: its session clock
    // counts the seconds by itself.
    const bool clock_only =
        saving.empty() && !save_error && last_saved && only_the_clock_moved(*last_saved, row);
    auto measurement = operations::begin_operation(operations::Operation::TrackingPersist);
    // The running row and the finished sessions go in one call, so a failure puts the whole batch
    // back in the queue.
    const auto saved = store_->save_active_session(saved_form(row), saving);
    if (saved) {
        operations::finish_operation(std::move(measurement), operations::Outcome::Success);
        last_saved = row;
        save_error.reset();
        if (!saving.empty())
            reload_recent_sessions(wall_now());
    } else {
        operations::finish_operation(std::move(measurement), operations::Outcome::Failure);
        // last_saved keeps its old value, and save_error makes the next persist() write even if
        // the row is unchanged.
        requeue_finished(std::move(saving));
        save_error = saved.error();
    }
    send_tick_wanted();
    if (!saved || !clock_only)
        send_tracker_changed();
}

void SessionTracker::retry_history() {
    if (!history_error)
        return;
    // A store that could not open at all (a full disk at login, say) is
    // opened afresh; one that opened is only read again.
    std::shared_ptr<local_store::LocalStore> store = store_;
    // The new store is held locally and replaces store_ only once its sessions have been read, so
    // a failed attempt leaves the tracker as it was.
    if (!store->connection())
        store = local_store::open_local_store(store->data_folder(), wall_now());
    auto sessions = store->recent_sessions();
    if (!sessions) {
        // This runs at every tick, so listeners are told only when the error is a different one.
        if (sessions.error() != *history_error) {
            history_error = std::move(sessions.error());
            send_tracker_changed();
        }
        return;
    }
    store_ = std::move(store);
    recent = std::move(*sessions);
    history_error.reset();
    if (auto usable = store_->usable()) {
        local_data_ok = true;
        local_data_error.reset();
    } else {
        local_data_ok = false;
        local_data_error = std::move(usable.error());
    }
    // As after a normal start: nothing was written yet, so this save
    // always writes, and it wakes the tick loop and the host.
    persist();
}

void SessionTracker::reload_recent_sessions(std::uint64_t wall_now) {
    const auto error_before = save_error;
    // A failed prune is kept in save_error but does not prevent the reload. If the reload fails,
    // the current list stays.
    if (auto pruned = store_->prune_expired(wall_now); !pruned)
        save_error = std::move(pruned.error());
    if (auto sessions = store_->recent_sessions())
        recent = std::move(*sessions);
    if (save_error != error_before) {
        send_tick_wanted();
        send_tracker_changed();
    }
}

void SessionTracker::requeue_finished(std::vector<SessionRecord> records) {
    // Older records go first: if A and B failed to save and C finished since, the queue becomes A,
    // B, C.
    records.insert(records.end(), std::make_move_iterator(finished.begin()),
                   std::make_move_iterator(finished.end()));
    finished = std::move(records);
}

// ---- Views ----

std::optional<SessionRecord> SessionTracker::active_session_row() const {
    // Describes the session as if it had ended at its last observation. It serves both as the row
    // to save while running and as the final record after a gap.
    if (!active)
        return std::nullopt;
    SessionRecord row;
    row.app_name = active->app_name;
    row.upload_id = active->upload_id;
    row.title = active->title;
    row.title_source = active->title_source;
    row.started_at_ms = active->started_at_ms;
    // A wall clock set back must not place the end before the start: started at 5,000 and observed
    // at 4,000 gives 5,000.
    row.ended_at_ms = std::max(active->observed_at_ms, active->started_at_ms);
    row.elapsed_secs = active->elapsed_secs;
    row.end_reason = EndReason::Interrupted;
    return row;
}

std::optional<SessionView> SessionTracker::session_view(Monotonic mono_now,
                                                        base::MonoTime instant_now) const {
    if (!active)
        return std::nullopt;
    SessionView view;
    view.app_name = active->app_name;
    view.upload_id = active->upload_id;
    view.title = active->title;
    // Counts up to the given time, not to the last observation. The instant stored beside it says
    // when this value was right, so a reader can count on from there.
    view.elapsed = since(mono_now, active->started_mono);
    view.observed = instant_now;
    view.started_at_ms = active->started_at_ms;
    view.elapsed_secs = whole_seconds(view.elapsed);
    return view;
}

bool SessionTracker::tick_wanted_value() const {
    if (shutting_down || suspended)
        return false;
    // Stopped processes need ticks too, so that their exit is noticed. A failed save asks for a
    // retry, except during a history error, when persist() would do nothing.
    return active || !candidates.empty() || !stopped.empty() || (save_error && !history_error);
}

void SessionTracker::publish_state() {
    send_tick_wanted();
    send_tracker_changed();
}

// ---- Helpers ----

void SessionTracker::send_tick_wanted() {
    if (!channels_.tick_wanted)
        return;
    const bool wanted = tick_wanted_value();
    // The callback returns true only for a changed value, so repeated calls with the same answer
    // do not wake the receiver.
    channels_.tick_wanted.send_if_modified([wanted](bool& value) {
        if (value == wanted)
            return false;
        value = wanted;
        return true;
    });
}

void SessionTracker::send_tracker_changed() {
    if (channels_.tracker_changed)
        channels_.tracker_changed.send(rt::Unit{});
}

void SessionTracker::send_sync_wake() {
    // The message carries no data; it only signals that a session has ended.
    if (channels_.sync_wake)
        channels_.sync_wake.send(rt::Unit{});
}

// Refreshes this one pid first, so the answer is current and not from the last tick.
std::optional<ProcessIdentity> SessionTracker::refresh_and_find(std::uint32_t pid) {
    const std::uint32_t pids[] = {pid};
    process_list_.refresh(pids);
    return find_running_process(&process_list_, pid);
}

// Reads the process list as it stands, so the pids in the list must have been refreshed
// beforehand. An entry whose pid now belongs to another process is removed as well.
void SessionTracker::prune_exited(std::vector<ProcessIdentity>& list) const {
    std::erase_if(list, [this](const ProcessIdentity& process) {
        const auto running = find_running_process(&process_list_, process.pid);
        return !running || *running != process;
    });
}

}  // namespace services
