// The worker's own record and the bookkeeping it carries between messages.
// The worker owns it; the command groups, the writers and the loaders of the
// feature folders borrow it, so it sits apart from the worker that calls
// into them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/startup_record.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/runtime/channels.hpp"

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

}  // namespace host
