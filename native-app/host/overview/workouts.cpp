/*
 * Loads validated workouts page by page and hands each result to the view-state writers. A load
 * notes the cached account and its generation, shows the loading state, then suspends until the
 * account service answers. Since the account can change during that wait, the noted values are
 * compared or passed on afterwards. The automatic refresh wraps the same load with a check of its
 * in-flight record.
 */
#include "native-app/host/overview/workouts.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/services/services.hpp"

namespace host {
namespace {

// The page, or the failure text the section shows.
rt::Task<base::Result<auth::WorkoutsPage>> request_page(HostCells& host,
                                                        std::optional<std::uint64_t> cursor) {
    // The checks run from here to the queueing, so a request that cannot succeed never takes a
    // place in the queue.
    if (base::Status online = services::require_online(host.services); !online)
        co_return base::fail(std::move(online.error()));
    // A first page is asked for by an absent cursor, so zero is refused rather than treated as the
    // start.
    if (cursor && *cursor == 0)
        co_return base::fail(std::string(kInvalidWorkoutCursor));
    auth::AccountService& account = host.services->account;
    base::Result<auth::AccountIdentity> identity = account.current_identity();
    if (!identity)
        co_return base::fail(std::move(identity.error()));
    if (!identity->authenticated)
        co_return base::fail(std::string(kSignInForFitnessData));
    auto [reply, answer] = rt::oneshot<base::Result<auth::WorkoutsPage>>();
    auth::AccountRequest request = auth::request::LoadValidatedWorkouts{cursor, std::move(reply)};
    if (!account.try_queue_service_request(std::move(request)))
        co_return base::fail(std::string(kAccountServiceBusy));
    std::optional<base::Result<auth::WorkoutsPage>> page = co_await answer.recv();
    // An empty result means the reply side was dropped without an answer. It is reported as an
    // account change, apart from an error the service itself returns.
    if (!page)
        co_return base::fail(std::string(kAccountChangedRefresh));
    co_return std::move(*page);
}

}  // namespace

rt::Task<> load_workouts(WorkerContext& context, std::optional<std::uint64_t> cursor, bool older) {
    HostCells& host = *context.host;
    if (!host.window_active.load())
        co_return;
    if (!context.cached_account) {
        show_workouts_sign_in(host);
        co_return;
    }
    // The id is copied because the cached account may be replaced while the load is suspended.
    const std::string account_id = context.cached_account->account_id;
    const std::uint64_t generation = host.account_generation.load();
    if (generation != context.cached_account->generation)
        co_return;

    std::vector<WorkoutRow> rows;
    // The shown rows are copied before the loading state is written, so they do not depend on what
    // that write leaves in the section. A poisoned lock or an unloaded section gives an empty
    // start.
    if (older) {
        auto view = host.view_state.lock();
        if (!view.poisoned())
            if (const auto* loaded = std::get_if<WorkoutsLoaded>(&view->workouts))
                rows = loaded->rows;
    }
    if (!show_workouts_loading(host, generation, older))
        co_return;

    base::Result<auth::WorkoutsPage> page = co_await request_page(host, cursor);
    if (!page) {
        show_workouts_error(host, generation, std::move(page.error()));
        co_return;
    }
    // Checks the page's own account id in addition to the generation; a mismatch discards its
    // rows.
    if (page->account_id != account_id) {
        workouts_account_changed(host, generation);
        co_return;
    }
    std::vector<WorkoutRow> added = validated_workout_rows(std::move(page->workouts.workouts));
    rows.insert(rows.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    apply_workouts_page(host, generation, page->workouts.next_cursor, std::move(rows), older);
}

rt::Task<> refresh_workouts(WorkerContext& context, std::uint64_t sequence) {
    // A different sequence means the record belongs to another refresh, so it is left alone.
    if (!context.in_flight_refresh || context.in_flight_refresh->sequence != sequence)
        co_return;
    const InFlightRefresh& in_flight = *context.in_flight_refresh;
    const std::optional<CachedAccount>& cached = context.cached_account;
    // Account, player and generation must all still match. Otherwise the record is released
    // without loading, so it does not stay marked as in flight.
    if (!cached || cached->account_id != in_flight.key.account_id ||
        cached->player_id != in_flight.key.player_id ||
        context.host->account_generation.load() != in_flight.account_generation) {
        context.in_flight_refresh.reset();
        co_return;
    }
    co_await load_workouts(context, std::nullopt, false);
    context.in_flight_refresh.reset();
}

}  // namespace host
