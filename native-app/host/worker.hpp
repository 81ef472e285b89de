// The host worker: the one long-lived task that runs every window command
// and every internal follow-up, one message at a time, and the small tasks
// around its two queues: the account-restoration watchdog and the send
// tasks that deliver one message when a direct try-send found its channel
// full.
//
// The worker looks at the priority queue before the command queue on every
// wake-up, so Shutdown and the account messages overtake queued commands.
// It runs each message to its end (awaiting service calls, account
// requests, loads and settings reads) and publishes every outcome through
// the writers (writers.hpp); a handler's failure ends as a view-state text,
// never as the end of the loop. A message whose account mapping changed the
// signed-in identity is followed by a presentation reload, so that the
// recognised games cleared with the old account come back. It ends after Shutdown, or when a queue
// closes; messages still queued then are dropped.
//
// States and transitions of the two queues and their worker:
//
//   commands (capacity 24)   ◀── enqueue [UI thread: try-send; a full queue
//                                shows the busy notice, a closed one the
//                                stopped notice, the command is dropped]
//                            ◀── follow-ups, artwork batches [host tasks]
//   priority (capacity 2)    ◀── Shutdown, AccountChanged,
//                                AccountRestorationSlow, AccountRequestFinished
//                                [send tasks that wait for room]
//
//   running ──message──▶ handling one message ──done──▶ running
//   running ──Shutdown──▶ shutting down the core [blocking pool] ──▶ ended
//   running ──a queue closed──▶ ended
//
// Invariants:
//   (1) Every wake-up takes the priority queue first: Shutdown and the
//       account messages overtake queued commands.
//   (2) One message at a time, each run to its end: no two handlers ever
//       change the view state at once.
//   (3) The UI thread never waits for a queue: a full command queue drops
//       the command with the busy notice.
//   (4) StartupPreferences is the first message the worker takes (queued
//       by `create` before anything else can be).
//   (5) Once ended the worker takes nothing more: messages still queued
//       are dropped, and `enqueue` shows the stopped notice.
//
// Threads: the worker is one task on the runtime's workers; it may move
// between them between awaits. It holds no lock across an await. Blocking
// reads (the settings rows, launch at login) go to the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native-app/host/app_commands.hpp"
#include "native-app/host/host_cells.hpp"
#include "native-app/host/startup_record.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// The key of the automatic-refresh bookkeeping: the cached account id and
// its optional second text (the player's id).
struct RefreshKey {
    std::string account_id;
    std::optional<std::string> player_id;

    friend bool operator==(const RefreshKey&, const RefreshKey&) = default;
    friend auto operator<=>(const RefreshKey&, const RefreshKey&) = default;
};

// The signed-in account as the account mapping last stored it, with the
// account generation of that moment.
struct CachedAccount {
    std::string account_id;
    std::optional<std::string> player_id;  // marks the player's own standings row
    std::uint64_t generation = 0;
};

// What the walking-pad sharing block was last read for: the account
// generation of the mapping, the account service generation and the local
// store (by identity).
struct SharingLoadKey {
    std::uint64_t mapped_generation = 0;
    std::uint64_t service_generation = 0;
    const void* store = nullptr;

    friend bool operator==(const SharingLoadKey&, const SharingLoadKey&) = default;
};

// What the last presentation load showed, beyond the running session's
// elapsed time: a tracker change that leaves these as they are needs no
// reload.
struct PresentedFacts {
    // The running session's application key and start, when one runs.
    std::optional<std::pair<std::string, std::uint64_t>> session;
    std::optional<std::string> error;
    RecognitionLoaded applications;

    friend bool operator==(const PresentedFacts&, const PresentedFacts&) = default;
};

// The automatic refresh whose workouts follow-up has not run yet.
struct InFlightRefresh {
    RefreshKey key;
    std::uint64_t sequence = 0;
    std::uint64_t account_generation = 0;
};

// The worker's own record. Moved into the worker when the host is created
// and kept until the worker ends; the command handling, the writers and the
// loaders borrow it.
//
// The shared cells sit in `host` (also held by the handle): the services,
// the account source (generation and snapshot with its status text), the
// view state and the window's wake-up sender, `account_generation`,
// `pending_account_request`, the follow-up pending flag, the artwork-loader
// slot and the artwork batch generation, the artwork client, a command-queue
// sender, `window_active` and the online flag.
struct WorkerContext {
    std::shared_ptr<HostCells> host;
    HostQueueReceiver priority;  // always looked at first
    HostQueueReceiver commands;
    // Whether the overview shows a running session; closes when the worker ends.
    rt::WatchSender<bool> overview_session;
    std::shared_ptr<CompanionCatalogCache> catalog;
    // The installed identity's start-at-login record; present only when the
    // program runs as the installed identity (launch at login needs it).
    std::optional<launch_at_login::StartupRecord> startup;

    // The account as last mapped; its player id counts only while its
    // generation is the current one.
    std::optional<CachedAccount> cached_account;
    // The address the last one-time code went to, kept while the account
    // waits for that code.
    std::optional<std::string> code_email;
    // Set only after a sharing read succeeded.
    std::optional<SharingLoadKey> sharing_loaded;
    // Automatic-refresh retries while the account is not cached yet.
    std::uint8_t retry_count = 0;
    // Raised for every automatic refresh that starts.
    std::uint64_t refresh_sequence = 0;
    std::optional<InFlightRefresh> in_flight_refresh;
    // When the last automatic refresh of each key started.
    std::map<RefreshKey, base::MonoTime> refresh_times;
    // The metric of the last standings load: 0 minutes, 1 steps.
    leaderboard::StandingsMetric standings_metric = leaderboard::StandingsMetric::minutes;
    // Set by the overview's refreshes; the presentation load reads it.
    bool overview_requested = false;
    // The account generation when the account state was last mapped, with
    // or without a signed-in account.
    std::uint64_t mapped_generation = 0;
    // Set by each presentation load that read both the tracker and the
    // applications; cleared when the signed-in identity changes.
    std::optional<PresentedFacts> presented;
    // A mapping changed the signed-in identity and so cleared the
    // recognised games: the worker reloads the presentation once the
    // message that mapped it has ended.
    bool presentation_stale = false;
};

// The task body; the context is moved in. `NativeHost::create` spawns it and
// then queues StartupPreferences, so that it is always the first message.
rt::Task<> run_worker(WorkerContext context);

// Follows a restoring account: at most 120 reads, 250 ms apart, while no
// account request is pending and the account generation stays the one read
// at the start. Sends at most one message on the priority queue:
// AccountChanged when the status leaves Restoring, the read's error text,
// or after the last attempt the slow-restoration notice.
rt::Task<> watch_account_restoration(WatchdogContext context);
inline constexpr std::size_t kRestorationAttempts = 120;
inline constexpr std::chrono::milliseconds kRestorationInterval{250};
inline constexpr base::Sentence kRestorationSlow{
    "Account restoration is taking longer than expected. Reopen the window to retry.",
    "native.host.accountRestorationSlow"};

// Waits for room on the priority queue and sends Shutdown; a closed queue
// drops it.
rt::Task<> send_shutdown(HostQueueSender priority);

// Waits for room on the priority queue and sends AccountChanged, so that the
// worker reads the account again after an account command was not queued.
rt::Task<> send_account_request(HostQueueSender priority);

// Waits for room and sends the code; a closed channel drops it.
rt::Task<> send_app_event(AppCommandSender sender, AppCommand code);

}  // namespace host
