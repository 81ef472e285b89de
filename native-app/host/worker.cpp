/*
 * Runs the host's queued messages one at a time: `run_worker` takes the next message, and
 * `handle_message` carries it to its end before another is received, so two handlers of one worker
 * never overlap. Blocking calls go through `rt::spawn_blocking`, and their results are applied to
 * the shared `HostCells` after the wait. Several messages carry the account generation they were
 * made under, which lets late work be told from current work. The free coroutines at the end run
 * beside the worker and reach it through a queue.
 */
#include "native-app/host/worker.hpp"

#include <utility>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/overview/commands.hpp"
#include "native-app/host/overview/loaders.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/presentation.hpp"
#include "native-app/host/overview/workouts.hpp"
#include "native-app/host/preferences/launch_at_login.hpp"
#include "native-app/host/preferences/preference_writers.hpp"
#include "native-core/local_store/local_store.hpp"

namespace host {
namespace {

// The preference rows as start-up reads them.
struct StoredPreferences {
    // False when the local store could not be had: nothing else was read.
    bool store_available = false;
    // Two layers: the outer result fails when the row could not be read, the inner optional is
    // empty when there is no such row. `apply_preference_rows` treats the two differently.
    base::Result<std::optional<bool>> onboarding_complete = std::nullopt;
    base::Result<std::optional<bool>> theme_light = std::nullopt;
    base::Result<std::optional<bool>> language_pt = std::nullopt;
    base::Result<std::optional<bool>> language_vi = std::nullopt;
};

// Blocking: the store's reads take its connection.
StoredPreferences read_preference_rows(const services::Handle& services) {
    namespace keys = local_store::setting_keys;
    StoredPreferences rows;
    const auto store = services::shared_handle(services);
    if (!store)
        return rows;
    rows.store_available = true;
    // Each read keeps its own failure, so one bad row does not stop the others from being read.
    rows.onboarding_complete = (*store)->read_setting(keys::kOnboardingComplete);
    rows.theme_light = (*store)->read_setting(keys::kThemeLight);
    rows.language_pt = (*store)->read_setting(keys::kLanguagePt);
    rows.language_vi = (*store)->read_setting(keys::kLanguageVi);
    return rows;
}

// No row: follow the system; a stored flag: light when set, dark when not.
Theme stored_theme(const std::optional<bool>& light) {
    if (!light)
        return Theme::System;
    return *light ? Theme::Light : Theme::Dark;
}

// Onboarding is loaded by itself, failure included, while theme and languages stand or fall
// together: if the theme reads as light but one language row fails, `preferences_unreadable` runs
// and the light theme is not applied.
void apply_preference_rows(HostCells& host, const StoredPreferences& rows) {
    if (!rows.store_available) {
        onboarding_state_unavailable(host);
        return;
    }
    load_onboarding_state(host, rows.onboarding_complete);
    if (!rows.theme_light || !rows.language_pt || !rows.language_vi) {
        preferences_unreadable(host);
        return;
    }
    // The check above must come first, since the three results are dereferenced here. A missing
    // language row counts as false.
    load_preferences(host, stored_theme(*rows.theme_light), rows.language_pt->value_or(false),
                     rows.language_vi->value_or(false));
}

// Brings launch at login in line and reads it back; a failed sync is the
// outcome.
rt::Task<> load_launch_at_login(WorkerContext& context) {
    HostCells& host = *context.host;
    // The job holds its own copies of the identity and the services, so it does not reach into
    // `context` from another thread. `context.startup` must be set; the caller checks it. The sync
    // comes before the read so that the state read back is the one after the sync.
    auto job = [identity = *context.startup, services = host.services]() -> base::Result<bool> {
        const base::Status synced = launch_at_login::sync_on_startup(identity, services, true);
        if (!synced)
            return base::fail(synced.error());
        return launch_at_login::read_state(identity);
    };
    const base::Result<bool> outcome = co_await rt::spawn_blocking(std::move(job));
    load_open_at_login_state(host, outcome);
}

// What start-up and a shown window both refresh, in this order.
rt::Task<> refresh_shown_window(WorkerContext& context) {
    co_await refresh_presentation(context);
    co_await apply_account_state(context);
    co_await check_production(context);
}

rt::Task<> load_startup_preferences(WorkerContext& context) {
    if (context.startup)
        co_await load_launch_at_login(context);
    HostCells& host = *context.host;
    auto read = [services = host.services] { return read_preference_rows(services); };
    // The job can fail as a whole, apart from the rows it returns. That case is applied as a
    // default `StoredPreferences`, whose `store_available` is false, just as if the store could
    // not be had.
    const base::Result<StoredPreferences> rows = co_await rt::spawn_blocking(std::move(read));
    if (rows)
        apply_preference_rows(host, *rows);
    else
        apply_preference_rows(host, StoredPreferences{});
    // Reached whatever became of the rows, and without the `window_active` check that WindowShown
    // makes.
    co_await refresh_shown_window(context);
}

// Runs one message other than Shutdown to its end.
rt::Task<> handle_message(WorkerContext& context, HostMessage message) {
    HostCells& host = *context.host;
    auto& value = message.value;
    // The pointers from `get_if` lead into `message`, which this coroutine owns by value, so they
    // stay valid across the waits below.
    if (auto* command = std::get_if<HostMessage::Command>(&value)) {
        co_await handle_command(context, std::move(command->command), command->account_generation);
    } else if (std::holds_alternative<HostMessage::AccountChanged>(value)) {
        co_await apply_account_state(context);
    } else if (auto* slow = std::get_if<HostMessage::AccountRestorationSlow>(&value)) {
        co_await show_account_restoring(context, std::move(slow->notice), slow->account_generation);
    } else if (auto* update = std::get_if<HostMessage::AccountRequestFinished>(&value)) {
        // The outcome is either an error text or an account state. Both go on with the request's
        // generation, not the current one.
        if (auto* text = std::get_if<std::string>(&update->outcome))
            show_account_error(host, update->account_generation, std::move(*text));
        else
            map_account_status(context, std::get<auth::AccountState>(std::move(update->outcome)),
                               update->account_generation);
    } else if (std::holds_alternative<HostMessage::StartupPreferences>(value)) {
        co_await load_startup_preferences(context);
    } else if (std::holds_alternative<HostMessage::WindowShown>(value)) {
        // The window may have gone inactive while the message was queued; the message is then
        // dropped without a reload.
        if (host.window_active.load())
            co_await refresh_shown_window(context);
    } else if (std::holds_alternative<HostMessage::PresentationChanged>(value)) {
        co_await refresh_presentation(context);
    } else if (std::holds_alternative<HostMessage::TrackerChanged>(value)) {
        co_await refresh_tracker_status(context);
    } else if (auto* workouts = std::get_if<HostMessage::RefreshWorkouts>(&value)) {
        co_await refresh_workouts(context, workouts->sequence);
    } else if (auto* batch = std::get_if<HostMessage::ArtworkBatch>(&value)) {
        // A batch of an earlier loader, or of another account, is dropped.
        if (batch->artwork_generation == host.artwork_generation.load() &&
            batch->account_generation == host.account_generation.load())
            apply_artwork_batch(host, std::move(batch->results));
    }
}

}  // namespace

rt::Task<> run_worker(WorkerContext context) {
    HostCells& host = *context.host;
    for (;;) {
        auto priority = context.priority.recv();
        auto commands = context.commands.recv();
        struct Woke {
            // The outer optional tells which queue woke the worker; the inner one is empty when
            // that queue has closed. Either queue closing ends the loop.
            std::optional<std::optional<HostMessage>> priority;
            std::optional<std::optional<HostMessage>> command;
        };
        auto woke = co_await rt::select_biased<Woke>(std::move(priority), std::move(commands));
        std::optional<HostMessage> message =
            woke.priority ? std::move(*woke.priority) : std::move(*woke.command);
        if (!message)
            co_return;  // a queue closed
        // Handled here and not in `handle_message` because it ends the loop. The artwork loader is
        // aborted before the core shuts down, and the worker waits for that shutdown before it
        // returns. Messages still queued are not handled.
        if (std::holds_alternative<HostMessage::Shutdown>(message->value)) {
            abort_artwork_loader(host);
            auto core = host.services;
            auto job = [core] { services::shutdown(core); };
            co_await rt::spawn_blocking(std::move(job));
            co_return;
        }
        // The handler borrows `context`, so it is awaited here before the loop touches `context`
        // again. The stale flag is cleared before the reload it causes, so a flag raised during
        // that reload is acted on after the next message.
        auto handling = handle_message(context, std::move(*message));
        co_await std::move(handling);
        // Nothing else would bring the cleared section back: the relay's
        // reload for the same change may have run before the mapping.
        if (std::exchange(context.presentation_stale, false))
            co_await refresh_presentation(context);
    }
}

// Polls the account snapshot while it reports Restoring and sends at most one message: the read
// error, AccountChanged once restoring is over, or the slow notice when the attempts run out. It
// leaves the panel to the worker.
rt::Task<> watch_account_restoration(WatchdogContext context) {
    HostCells& host = *context.host;
    // Taken once at the start: it is what `superseded` compares with, and it travels in the
    // notices so the worker knows which account they concern.
    const std::uint64_t generation = host.account_generation.load();
    // A request the window started, or another account, owns the panel now.
    const auto superseded = [&host, generation] {
        // Zero means no request is pending; `run_sign_out` puts it back to zero when its own
        // request is answered.
        return host.pending_account_request.load() != 0 ||
               host.account_generation.load() != generation;
    };
    for (std::size_t attempt = 0; attempt < kRestorationAttempts; ++attempt) {
        if (superseded())
            co_return;
        const base::Result<auth::AccountState> read = host.accounts.snapshot();
        // Asked again because a request or an account change may have come in while the snapshot
        // was read.
        if (superseded())
            co_return;
        if (!read) {
            auto notice =
                HostMessage(HostMessage::AccountRestorationSlow{read.error(), generation});
            co_await context.priority.send(std::move(notice));
            co_return;
        }
        // The message carries no state: the worker calls `apply_account_state` when it gets there,
        // so this snapshot only decides that it is time.
        if (read->status != auth::AccountStatus::Restoring) {
            auto changed = HostMessage(HostMessage::AccountChanged{});
            co_await context.priority.send(std::move(changed));
            co_return;
        }
        // The last attempt sleeps too, so N attempts wait N intervals before the slow notice.
        co_await rt::sleep(kRestorationInterval);
    }
    // Covers a change during that last sleep, which no further round of the loop would notice.
    if (superseded())
        co_return;
    auto notice =
        HostMessage(HostMessage::AccountRestorationSlow{base::Text(kRestorationSlow), generation});
    co_await context.priority.send(std::move(notice));
}

// Sent on the priority queue so that it need not wait behind queued commands; a message already
// being handled still finishes first.
rt::Task<> send_shutdown(HostQueueSender priority) {
    auto message = HostMessage(HostMessage::Shutdown{});
    co_await priority.send(std::move(message));
}

// Queues the same message as a tracker change does, so the worker applies the account state again.
rt::Task<> send_account_request(HostQueueSender priority) {
    auto message = HostMessage(HostMessage::AccountChanged{});
    co_await priority.send(std::move(message));
}

// Sender and code are taken by value, so the coroutine does not depend on its caller's variables
// while it waits. The result of the send is not looked at.
rt::Task<> send_app_event(AppCommandSender sender, AppCommand code) {
    co_await sender.send(code);
}

}  // namespace host
