// `HostCells`: what the host handle (native_host.hpp) and the host's tasks
// (the worker, the watchers, the loaders and the command handling) share,
// with the messages of the worker's two queues and the few operations on
// the cells that every side uses. Built once by `NativeHost::create`; the
// tasks reach the state through it and never through the handle.
//
// Publishing: lock the view state; when poisoned change nothing; otherwise
// clone, change, compare, and on a change push one unit on the wake-up
// channel without waiting (a pending unit absorbs it).
//
// Threads: any. The locks and their order are the handle's
// (native_host.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/app_presentation.hpp"
#include "native-app/host/ui_command.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/artwork.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/ble/control.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"

namespace host {

// ---------------------------------------------------------------- messages

// One finished artwork fetch: the picture, or nothing when it failed.
struct ArtworkFetched {
    ArtworkKey key;
    std::optional<SharedImage> image;
};

// The message of the worker's two queues; the tag is the variant's index.
struct HostMessage {
    // A window command and the account generation it was queued under.
    struct Command {
        UiCommand command;
        std::uint64_t account_generation = 0;
    };
    struct AccountChanged {};
    struct AccountRestorationSlow {
        base::Text notice;
        std::uint64_t account_generation = 0;
    };
    // An account request ended: its error text or the account state.
    struct AccountRequestFinished {
        std::variant<std::string, auth::AccountState> outcome;
        std::uint64_t account_generation = 0;
    };
    struct StartupPreferences {};
    struct WindowShown {};
    struct PresentationChanged {};
    // The workouts refresh with this sequence number; the loader checks the
    // account generation itself.
    struct RefreshWorkouts {
        std::uint64_t sequence = 0;
    };
    struct Shutdown {};
    struct ArtworkBatch {
        std::vector<ArtworkFetched> results;
        std::uint64_t artwork_generation = 0;
        std::uint64_t account_generation = 0;
    };
    // The tracker's status changed (every save of a running session
    // included): the running session and the status are read again; the
    // presentation is reloaded only when the applications on show changed.
    struct TrackerChanged {};

    using Value =
        std::variant<Command, AccountChanged, AccountRestorationSlow, AccountRequestFinished,
                     StartupPreferences, WindowShown, PresentationChanged, RefreshWorkouts,
                     Shutdown, ArtworkBatch, TrackerChanged>;

    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, HostMessage> &&
                 std::is_constructible_v<Value, T>)
    HostMessage(T&& message)  // NOLINT: messages convert implicitly
        : value(std::forward<T>(message)) {}

    std::size_t tag() const { return value.index(); }

    Value value;
};

using HostQueueSender = rt::Sender<HostMessage>;
using HostQueueReceiver = rt::Receiver<HostMessage>;
inline constexpr std::size_t kCommandQueueCapacity = 24;
inline constexpr std::size_t kPriorityQueueCapacity = 2;

// The window's wake-up: unit messages, capacity 1; one message stands for
// any number of view-state changes.
using WakeSender = rt::Sender<rt::Unit>;
using WakeReceiver = rt::Receiver<rt::Unit>;

inline constexpr base::Sentence kHostBusy{
    "The native host is busy. Wait for the current operation, then retry.", "native.host.busy"};
inline constexpr base::Sentence kHostStopped{"The native host has stopped.", "native.host.stopped"};

// ---------------------------------------------------------------- shared cells

// Where the host reads the signed-in account: the account service
// generation and the account state. The services' by default.
struct AccountSource {
    std::function<base::Result<std::uint64_t>()> generation;
    std::function<base::Result<auth::AccountState>()> snapshot;
};
AccountSource services_account_source(services::Handle services);

// The two device handles (devices/devices.hpp): the cells hold them by
// pointer, built by `create`, so that the shared record does not depend on
// the device feature that reads it.
class HeartRateDevice;
class WalkingPadDevice;

// Whom a device's selection belongs to; nobody before the first device
// command and after the account moved on.
using OwnerCell = base::Guarded<std::optional<ble::DeviceOwner>>;

// The running standings-artwork loader.
using TaskSlot = base::Guarded<std::optional<rt::JoinHandle<void>>>;

// The companion catalog, downloaded at most once at a time (one permit).
struct CompanionCatalogCache {
    rt::Semaphore gate{1};
    base::Guarded<std::optional<artwork::CompanionCatalog>> catalog;
    // When the catalog is due for a refresh; none before the first. Read
    // and written under the gate.
    std::optional<rt::MonoTime> refresh_deadline;
};

// What the handle and the host's tasks share. Built once by `create`.
struct HostCells {
    HostCells(rt::Handle runtime_handle, services::Handle core, AccountSource account_source,
              const base::Clock& host_clock, bool online_host,
              std::shared_ptr<const HeartRateDevice> strap,
              std::shared_ptr<const WalkingPadDevice> pad, HostQueueSender command_sender,
              WakeSender wake_sender)
        : runtime(std::move(runtime_handle)),
          services(std::move(core)),
          accounts(std::move(account_source)),
          clock(host_clock),
          online(online_host),
          heart_rate(std::move(strap)),
          walking_pad(std::move(pad)),
          view_state(HostViewState::initial(online_host)),
          commands(std::move(command_sender)),
          wake(std::move(wake_sender)) {}

    const rt::Handle runtime;
    const services::Handle services;
    const AccountSource accounts;
    const base::Clock& clock;
    const bool online;

    const std::shared_ptr<const HeartRateDevice> heart_rate;
    const std::shared_ptr<OwnerCell> heart_rate_owner = std::make_shared<OwnerCell>();
    const std::shared_ptr<const WalkingPadDevice> walking_pad;
    const std::shared_ptr<OwnerCell> walking_pad_owner = std::make_shared<OwnerCell>();

    base::Guarded<HostViewState> view_state;
    const HostQueueSender commands;  // for follow-ups and artwork batches
    const WakeSender wake;

    // Raised when an account operation starts or the signed-in identity
    // changes; stamped on queued commands and results.
    std::atomic<std::uint64_t> account_generation{0};
    // The account generation of the account request in flight; 0: none.
    std::atomic<std::uint64_t> pending_account_request{0};
    // A stop-session or resume-tracking request is in flight.
    std::atomic<bool> tracking_control_busy{false};

    TaskSlot artwork_loader_slot;
    // Written only under the artwork-loader slot's lock, so that no loader
    // is stored after the window went inactive.
    std::atomic<bool> window_active{false};
    // Online only; without it standings artwork is never fetched.
    std::shared_ptr<artwork::ArtworkStore> artwork_client;
    // The service API client of the connection check and the standings;
    // empty: the shared one.
    std::shared_ptr<const https::Client> api_client;
    // Shared by every artwork loader for the host's life.
    const std::shared_ptr<CompanionCatalogCache> companion_catalog =
        std::make_shared<CompanionCatalogCache>();
    std::atomic<std::uint64_t> artwork_generation{0};
    // True while a delayed follow-up refresh is scheduled.
    const std::shared_ptr<std::atomic<bool>> follow_up_pending =
        std::make_shared<std::atomic<bool>>(false);
    // The latest application names and icons, kept by the worker.
    base::Guarded<PresentationMap> presentation;
};

// What the worker is given (worker_context.hpp).
struct WorkerContext;

// What the account-restoration watchdog is given.
struct WatchdogContext {
    std::shared_ptr<HostCells> host;
    HostQueueSender priority;
};

// ---------------------------------------------------------------- operations on the cells

// A change notice: one unit on the wake-up channel, never waiting.
void post_change_notice(const HostCells& host);

// The publishing rule. True when the record changed.
template <class Change>
bool publish(HostCells& host, Change&& change) {
    auto state = host.view_state.lock();
    if (state.poisoned())
        return false;
    const HostViewState before = *state;
    change(*state);
    if (*state == before)
        return false;
    post_change_notice(host);
    return true;
}

// The view-state writers: apart from the record's own operations, every
// change to the host's `HostViewState` goes through one of the writers of
// the features (account/account_writers.hpp, overview/overview_writers.hpp,
// preferences/preference_writers.hpp), built on `publish` and
// `update_view_if_current`. Each makes one kind of change under one
// protocol: lock the record (a poisoned lock changes nothing), copy it,
// change it, compare, and only when it changed post one unit on the window's wake-up channel (a
// full channel already holds a wake-up that covers this change; a closed one has nobody left to
// tell). Outcomes of background work become fields of the record, never
// dialogs; the texts are the host's English sentences (the window maps them
// to locale keys) or, for a few fields, locale keys.
//
// Two groups, both over the shared cells:
//   - window-side writers, called by the window's command dispatch on the UI
//     thread before and after it queues a command: they mark a change as
//     pending, or report that a command was not queued;
//   - worker-side writers, called by the worker, the command handling and
//     the loaders to publish outcomes. Those that take a generation apply
//     only while `account_generation` still holds it (compared under the
//     view-state lock, so an outcome and the account change that makes it
//     stale are ordered) and answer whether they applied; a stale input is
//     dropped without a word.
//
// Threads: any. The lock is held for one copy, one change, one comparison
// and at most one non-blocking send; no writer waits or does I/O under it.
// Callers must not hold the view-state lock.
//
// The guarded form of `publish`: the change applies only while
// `account_generation` equals `generation`; true when it applied (changed or
// not), false when the generation is stale or the lock poisoned.
template <class Change>
bool update_view_if_current(HostCells& host, std::uint64_t generation, Change&& change) {
    auto state = host.view_state.lock();
    if (state.poisoned() || host.account_generation.load() != generation)
        return false;
    const HostViewState before = *state;
    change(*state);
    if (*state != before)
        post_change_notice(host);
    return true;
}

// Queues on the command queue without waiting; a full queue or a stopped
// worker becomes the notice and the message is dropped.
bool enqueue(HostCells& host, HostMessage message);

// Stores the window's active flag (under the loader slot's lock); going
// inactive aborts the artwork loader.
void set_window_active(HostCells& host, bool active);
void abort_artwork_loader(HostCells& host);

}  // namespace host
