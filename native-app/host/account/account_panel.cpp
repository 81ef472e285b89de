/*
 * Turns snapshots of the account service into the account section of the view state, and keeps the
 * report and the step-sharing block in line with the signed-in account. A snapshot goes through
 * `map_account_status`, which compares it with the identity cached on the worker, raises the
 * account generation on a difference and refreshes the cache. The sharing load works from that
 * cache, so mapping has to come first. Its database read runs with no view-state lock held, and
 * the generation is compared again before the result is written. A finished request clears its
 * pending mark before the state is re-read, because a set mark stops the re-read.
 */
#include "native-app/host/account/account_panel.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/services.hpp"
#include "native-core/session_uploads.hpp"

namespace host {
namespace {

using Status = auth::AccountStatus;

// The signed-in identity as the panel tells accounts apart: the account id
// and its linked Riot player.
struct Identity {
    std::string account_id;
    // Empty when no player is linked, so linking or unlinking one counts as a change of identity.
    std::optional<std::string> player_id;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Empty when the state carries no account, so a sign-in, a sign-out and a switch of account all
// show up as a plain inequality with the cached identity.
std::optional<Identity> identity_of(const auth::AccountState& state) {
    if (!state.account)
        return std::nullopt;
    return Identity{state.account->id, state.account->puuid};
}

std::optional<Identity> cached_identity(const WorkerContext& context) {
    if (!context.cached_account)
        return std::nullopt;
    return Identity{context.cached_account->account_id, context.cached_account->player_id};
}

// What one sharing read found.
struct SharingRead {
    bool consent = false;
    std::vector<session_uploads::SessionStepTotal> totals;
};

}  // namespace

// A status without a branch keeps the starting value, signed out and not busy.
PanelPhase panel_phase(auth::AccountStatus status, bool online) {
    PanelPhase panel{AccountPhase::SignedOut, false};
    if (status == Status::Authenticated)
        panel = {AccountPhase::Authenticated, false};
    else if (status == Status::OauthPending)
        panel = {AccountPhase::BrowserPending, true};
    else if (status == Status::OtpSent)
        panel = {AccountPhase::CodeSent, false};
    else if (status == Status::Error || status == Status::Offline)
        panel = {AccountPhase::Error, false};
    else if (status == Status::Restoring)
        panel = {AccountPhase::SignedOut, true};
    // Offline replaces the phase alone: Restoring while offline gives OfflinePreview with busy
    // still true.
    if (!online)
        panel.phase = AccountPhase::OfflinePreview;
    return panel;
}

bool map_account_status(WorkerContext& context, const auth::AccountState& state,
                        std::uint64_t generation) {
    HostCells& host = *context.host;
    const std::optional<Identity> last = cached_identity(context);
    const std::optional<Identity> next = identity_of(state);
    // Two empty identities are equal, so a repeated signed-out state changes nothing. A cached
    // {a1, none} against a new {a1, p1} differs, although the account is the same.
    const bool changed = last != next;

    auto locked = host.view_state.lock();
    // Checked under the lock and before anything is written: a refused state leaves the view, the
    // generation and the worker's cache as they were.
    if (locked.poisoned() || host.account_generation.load() != generation)
        return false;
    HostViewState& view = *locked;
    const HostViewState before = view;

    if (changed) {
        // Only the linked Riot player changed: the account is the same, so a
        // finished report stays; one still being sent cannot be trusted.
        std::optional<ReportStatus> kept;
        if (last && next && last->account_id == next->account_id) {
            kept = view.report;
            if (std::holds_alternative<ReportSending>(kept->state))
                kept->state = ReportFailed{std::string(kReportAccountChanged)};
        }
        // Raised while the lock is held, so a writer that still carries the old generation is
        // refused from here on. With `generation` 7 the new value is 8, and 8 is what the cache
        // records below.
        host.account_generation.fetch_add(1);
        clear_account_view(view, host.clock);
        // Put back after the clearing, so that the clearing cannot take the kept report away.
        if (kept)
            view.report = std::move(*kept);
        context.presentation_stale = true;
        context.presented.reset();
    }

    // The address belongs to a code that is still to be entered; any other status forgets it,
    // which also empties `code_sent_to` below.
    if (state.status != Status::OtpSent)
        context.code_email.reset();

    AccountPanel& panel = view.account;
    if (state.account) {
        const auth::AccountUser& user = *state.account;
        panel.profile = AccountProfile{user.puuid.has_value(), user.id, user.name, user.email};
    } else {
        panel.profile.reset();
    }
    const PanelPhase phase = panel_phase(state.status, host.online);
    panel.phase = phase.phase;
    panel.busy = phase.busy;
    panel.message = state.message;
    panel.code_sent_to = context.code_email;

    // Read back instead of reusing `generation`, which is one behind when the identity changed
    // above.
    const std::uint64_t mapped = host.account_generation.load();
    context.mapped_generation = mapped;
    if (next)
        context.cached_account = CachedAccount{next->account_id, next->player_id, mapped};
    else
        context.cached_account.reset();
    context.retry_count = 0;

    // Compared with the copy taken at the start, so mapping the same state twice wakes the window
    // once at most.
    if (view != before)
        post_change_notice(host);
    return true;
}

rt::Task<> apply_account_state(WorkerContext& context) {
    HostCells& host = *context.host;
    if (host.pending_account_request.load() != 0)
        co_return;
    // Both generations are read before the snapshot. If the account changes in between, the older
    // numbers make the later checks refuse the result instead of passing it off as current.
    const std::uint64_t generation = host.account_generation.load();
    const base::Result<std::uint64_t> service_generation = host.accounts.generation();
    base::Result<auth::AccountState> state = host.accounts.snapshot();
    if (!state) {
        std::string failure = std::move(state.error());
        // A failed read touches the busy flag and the message; the phase and the profile stay as
        // last shown.
        update_view_if_current(host, generation, [&](HostViewState& view) {
            view.account.busy = false;
            view.account.message = failure;
        });
        co_return;
    }
    if (!map_account_status(context, *state, generation))
        co_return;
    const bool read = service_generation.has_value();
    // The 0 is a filler: with `read` false the load returns before it looks at the number.
    co_await load_walking_pad_sharing(context, read, read ? *service_generation : 0);
}

std::optional<std::string> apply_code_sent(WorkerContext& context,
                                           base::Result<auth::AccountState> outcome,
                                           std::optional<std::string> email,
                                           std::uint64_t generation) {
    HostCells& host = *context.host;
    // Tested before `code_email` is set, because that field lives on the worker, outside what the
    // view's generation check protects. A stale request gives back nothing even when it failed, so
    // its error text is dropped too.
    if (!account_request_current(host, generation))
        return std::nullopt;
    if (!outcome) {
        std::string failure = std::move(outcome.error());
        update_view_if_current(host, generation, [&](HostViewState& view) {
            view.account.busy = false;
            view.account.message = failure;
        });
        return failure;
    }
    // The address shows only once the service said the code went out.
    if (outcome->status == Status::OtpSent && email)
        context.code_email = std::move(email);
    // Comes after the address is stored, since the mapping copies `code_email` into the panel; the
    // other way round the address would be missing until the next mapping.
    map_account_status(context, *outcome, generation);
    return std::nullopt;
}

rt::Task<> apply_account_result(WorkerContext& context, std::uint64_t request_id,
                                std::optional<base::Text> error) {
    HostCells& host = *context.host;
    std::uint64_t expected = request_id;
    // Clears the mark in one atomic step, and only while it holds this id. If request 5 finishes
    // while the mark is 6, the 6 stays and nothing else happens here.
    if (!host.pending_account_request.compare_exchange_strong(expected, 0))
        co_return;  // a newer request owns the panel
    // The panel as it stood before the re-read, to compare with afterwards. It stays empty on a
    // poisoned state, and the error is then not shown.
    std::optional<AccountPanel> before;
    {
        auto view = host.view_state.lock();
        if (!view.poisoned())
            before = view->account;
    }
    // Read before the re-read: if that finds another identity it raises the generation, and the
    // error of the old account is not shown under the new one.
    const std::uint64_t generation = host.account_generation.load();
    co_await apply_account_state(context);
    if (!error || !before)
        co_return;
    // The error belongs to the panel only while the re-read left it as it
    // was: a new phase, a new profile or a message of its own says more.
    publish(host, [&](HostViewState& view) {
        const AccountPanel& panel = view.account;
        if (host.account_generation.load() != generation ||
            host.pending_account_request.load() != 0 || panel.phase != before->phase ||
            panel.profile != before->profile || panel.message)
            return;
        view.account.message = std::move(*error);
    });
}

rt::Task<> show_account_restoring(WorkerContext& context, base::Text notice,
                                  std::uint64_t generation) {
    HostCells& host = *context.host;
    if (host.pending_account_request.load() != 0 || host.account_generation.load() != generation)
        co_return;
    const base::Result<auth::AccountState> state = host.accounts.snapshot();
    // A failed snapshot takes this way too: the re-read tries once more and shows the failure text
    // itself if it fails again.
    if (!state || state->status != Status::Restoring) {
        co_await apply_account_state(context);
        co_return;
    }
    // Restoring is mapped as signed out and busy; this ends the busy display and puts the notice
    // in its place.
    update_view_if_current(host, generation, [&](HostViewState& view) {
        view.account.busy = false;
        view.account.phase = AccountPhase::Error;
        view.account.message = std::move(notice);
    });
}

rt::Task<> load_walking_pad_sharing(WorkerContext& context, bool generation_read,
                                    std::uint64_t service_generation) {
    HostCells& host = *context.host;
    if (!context.cached_account || !generation_read)
        co_return;
    // Copied so that the job and the checks after the wait use the account the read was started
    // for, whatever the cache holds by then.
    const CachedAccount account = *context.cached_account;
    const std::uint64_t mapped = account.generation;

    base::Result<std::shared_ptr<local_store::LocalStore>> store =
        services::shared_handle(host.services);
    std::optional<SharingRead> read;
    if (store) {
        // Ties a finished read to the mapped account generation, the service generation and the
        // store object; a difference in one of them forces a new read.
        const SharingLoadKey key{mapped, service_generation, store->get()};
        // A matching key is not enough by itself: the view must also still hold the block for this
        // service generation, otherwise it is read again.
        if (context.sharing_loaded == key) {
            auto view = host.view_state.lock();
            if (!view.poisoned() && view->walking_pad.sharing_account == service_generation)
                co_return;  // read for these generations and this store already
        }
        auto shared = *store;
        // The job owns a shared pointer to the store and a copy of the id, so both outlive the
        // handles here while it runs on the blocking pool. If either read fails the whole job
        // fails, so consent is never shown without its totals.
        auto job = [shared, account_id = account.account_id]() -> base::Result<SharingRead> {
            base::Result<bool> consent = shared->read_step_consent(account_id);
            if (!consent)
                return base::fail(std::move(consent.error()));
            auto totals = session_uploads::session_step_totals(*shared, account_id);
            if (!totals)
                return base::fail(std::move(totals.error()));
            return SharingRead{*consent, std::move(*totals)};
        };
        base::Result<SharingRead> outcome = co_await rt::spawn_blocking(std::move(job));
        if (outcome)
            read = std::move(*outcome);
        // Dropped first and set again only after a successful read, so a failure is not remembered
        // as loaded and the next call tries again.
        context.sharing_loaded.reset();
        if (read)
            context.sharing_loaded = key;
    } else {
        context.sharing_loaded.reset();
    }

    auto locked = host.view_state.lock();
    if (locked.poisoned() || host.account_generation.load() != mapped)
        co_return;
    HostViewState& view = *locked;
    const HostViewState before = view;
    WalkingPadSection& pad = view.walking_pad;
    // The block shows only while the account service still serves the
    // account it was read for.
    const base::Result<std::uint64_t> current = host.accounts.generation();
    const base::Result<auth::AccountState> signed_in = host.accounts.snapshot();
    // Asks the service itself, because the view's generation moves only when a state is mapped. A
    // block read for service generation 3 is cleared when the service is at 4, even if the read
    // succeeded.
    const bool same_account = current && *current == service_generation && signed_in &&
                              signed_in->account && signed_in->account->id == account.account_id;
    if (!same_account) {
        clear_sharing(pad);
    } else if (read) {
        // Removes only the message this function sets; another one, such as a failed save of the
        // sharing choice, stays visible.
        if (pad.sharing_message == kSharingReadErrorKey)
            pad.sharing_message.reset();
        pad.sharing_account = service_generation;
        pad.sharing_enabled = read->consent;
        SharedMap<std::string, SessionSteps>::Map steps;
        std::uint64_t pending = 0;
        // Pending totals are counted while the map is built: states Pending, LocalOnly, Pending
        // give three entries, with `pending` at 2.
        for (const session_uploads::SessionStepTotal& total : read->totals) {
            const bool waiting = total.state == session_uploads::StepSharingState::Pending;
            pending += waiting ? 1 : 0;
            steps.insert_or_assign(
                total.session_id,
                SessionSteps{total.steps, waiting,
                             total.state == session_uploads::StepSharingState::LocalOnly});
        }
        pad.pending_sessions = pending;
        pad.session_steps = SharedMap<std::string, SessionSteps>(std::move(steps));
    } else {
        // Old values are cleared before the error key is set, so a failed read neither leaves
        // stale steps on show nor loses its message.
        clear_sharing(pad);
        pad.sharing_message = std::string(kSharingReadErrorKey);
    }
    if (view != before)
        post_change_notice(host);
}

std::uint64_t invalidate_pending_report(HostCells& host) {
    auto view = host.view_state.lock();
    if (view.poisoned())
        return host.account_generation.load();
    if (std::holds_alternative<ReportSending>(view->report.state)) {
        view->report.state = ReportFailed{std::string(kReportAccountChanged)};
        post_change_notice(host);
    }
    // Raised under the same lock as the report change, so a late result cannot be written between
    // the two. `fetch_add` gives the old value, hence the + 1: 4 becomes 5 and 5 is returned.
    return host.account_generation.fetch_add(1) + 1;
}

void report_not_queued(HostCells& host, std::uint64_t generation, std::uint64_t request_id) {
    update_view_if_current(host, generation, [&](HostViewState& view) {
        ReportStatus& report = view.report;
        // Both tests are needed: the id spares a newer report, and the state spares one that has
        // already ended.
        if (report.request_id == request_id && std::holds_alternative<ReportSending>(report.state))
            report.state = ReportFailed{std::string(kReportNotQueued)};
    });
}

}  // namespace host
