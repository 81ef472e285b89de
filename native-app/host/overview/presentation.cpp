/*
 * Shows the tracker and the discovered applications in two passes: at once with the names and
 * icons already cached, then again when a batch of uncached ones has been described and changed
 * the cache. The first pass leaves what it showed in `context.presented`. `refresh_tracker_status`
 * compares new readings with that and either writes the session alone or falls back to a full
 * load. Both passes write under the generation read at the start, and the cache is locked only for
 * short steps between the waits.
 */
#include "native-app/host/overview/presentation.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "native-app/host/overview/overview_writers.hpp"
#include "native-core/services/services.hpp"

namespace host {
namespace {

// The keys of every row the applications section lists.
void add_row_keys(PresentationKeys& keys, const RecognitionLoaded& rows) {
    for (const GameRow& row : rows.games) keys.insert(row.key.identity);
    for (const AppRow& row : rows.listed_apps) keys.insert(row.key.identity);
    for (const AppRow& row : rows.other_apps) keys.insert(row.key.identity);
}

// The elapsed time is left out on purpose, or every save of a running game would look like a
// change. The start time is included, so the same game started again counts as a new session.
PresentedFacts facts_of(const services::TrackerStatus& tracker,
                        const RecognitionLoaded& applications) {
    PresentedFacts facts;
    if (tracker.session)
        facts.session = std::pair(tracker.session->app_name, tracker.session->started_at_ms);
    facts.error = tracker.error;
    facts.applications = applications;
    return facts;
}

// Returns a copy so that the cache's lock is free before a writer takes the view state's. A
// poisoned cache counts as empty.
PresentationMap cached_presentation(HostCells& host) {
    auto cache = host.presentation.lock();
    if (cache.poisoned())
        return {};
    return *cache;
}

AppPresentation cache_value(app_presentation::ApplicationPresentation item) {
    AppPresentation value;
    value.display_name = std::move(item.display_name);
    if (item.icon_data_url)
        value.icon = SharedImage(std::move(*item.icon_data_url));
    return value;
}

}  // namespace

ApplicationPresenter system_presenter() {
    return
        [](std::vector<std::string> keys) { return app_presentation::present_applications(keys); };
}

std::vector<std::string> keys_to_present(const PresentationKeys& keys,
                                         const PresentationMap& cache) {
    std::vector<std::string> missing;
    for (const std::string& key : keys) {
        // With 70 uncached keys and a limit of 64, the last 6 wait for a later load, when the
        // cached ones no longer take up places.
        if (missing.size() == app_presentation::max_batch_names)
            break;
        if (!cache.contains(key))
            missing.push_back(key);
    }
    return missing;
}

bool store_presented(PresentationMap& cache,
                     std::vector<app_presentation::ApplicationPresentation> items) {
    bool changed = false;
    for (app_presentation::ApplicationPresentation& item : items) {
        // A name described without its process (not running, or too generic
        // to trust) is asked for again by the next load.
        if (!item.cacheable)
            continue;
        // Copied first, because the next line moves the item away.
        std::string key = item.name;
        AppPresentation value = cache_value(std::move(item));
        const auto found = cache.find(key);
        if (found == cache.end() || found->second.display_name != value.display_name ||
            found->second.icon != value.icon)
            changed = true;
        // Stored even when equal; `changed` only decides whether the rows are drawn again.
        cache.insert_or_assign(std::move(key), std::move(value));
    }
    return changed;
}

rt::Task<> refresh_presentation(WorkerContext& context) {
    const std::uint64_t generation = context.host->account_generation.load();
    co_await load_presentation(context, generation, system_presenter());
}

rt::Task<> load_presentation(WorkerContext& context, std::uint64_t generation,
                             ApplicationPresenter present) {
    HostCells& host = *context.host;
    // Read once before the first wait, so the whole load follows one answer.
    const bool overview = context.overview_requested;

    // The tracker's lock may wait for the local database.
    auto core = host.services;
    auto read_tracker = [core, overview] {
        return overview ? services::tracker_view(core) : services::session_view(core);
    };
    base::Result<services::TrackerStatus> tracker =
        co_await rt::spawn_blocking(std::move(read_tracker));

    base::Result<RecognitionLoaded> rows = base::fail(std::string());
    base::Result<classification::DiscoveredApps> discovered = services::discovered_apps(core);
    if (discovered)
        rows = presentation_rows(std::move(*discovered));
    else
        rows = base::fail(std::move(discovered.error()));

    // Each source adds its keys on its own, so one failed read does not keep the other's
    // applications from being presented.
    PresentationKeys keys;
    if (tracker) {
        if (tracker->session)
            keys.insert(tracker->session->app_name);
        for (const local_store::SessionRecord& entry : tracker->recent) keys.insert(entry.app_name);
    }
    if (rows)
        add_row_keys(keys, *rows);
    // This and the copies below are taken before the originals are moved into the outcome; the
    // second pass needs the rows again.
    const bool both_read = tracker.has_value() && rows.has_value();
    std::optional<RecognitionLoaded> shown_rows;
    std::optional<PresentedFacts> facts;
    if (rows)
        shown_rows = *rows;
    if (both_read)
        facts = facts_of(*tracker, *rows);

    PresentationOutcome outcome{std::move(tracker), overview, host.tracking_control_busy.load(),
                                std::move(rows), cached_presentation(host)};
    if (!apply_presentation(host, generation, std::move(outcome)))
        co_return;  // the account moved on: its own load shows its data
    // Empty when either source failed, which equals no facts, so the next tracker change makes a
    // full load.
    context.presented = std::move(facts);

    bool running = false;
    if (overview) {
        auto view = host.view_state.lock();
        // Taken from the record just written, as the tracker's result has been moved away. A load
        // without the overview reports no running session.
        running = !view.poisoned() && view->current_session.has_value();
    }
    // Receivers are woken only when the value flips, not by each load.
    context.overview_session.send_if_modified([running](bool& value) {
        if (value == running)
            return false;
        value = running;
        return true;
    });

    // An inactive window has still received the first pass; only the costly batch is skipped.
    if (!host.window_active.load())
        co_return;

    std::vector<std::string> batch;
    {
        auto cache = host.presentation.lock();
        if (cache.poisoned())
            co_return;
        // After a failed read `keys` lacks that source's applications, and trimming by it would
        // throw out names still on show.
        if (both_read)
            std::erase_if(*cache,
                          [&keys](const auto& entry) { return !keys.contains(entry.first); });
        batch = keys_to_present(keys, *cache);
    }
    if (batch.empty())
        co_return;

    auto job = [present = std::move(present), batch = std::move(batch)]() mutable {
        return present(std::move(batch));
    };
    base::Result<std::vector<app_presentation::ApplicationPresentation>> items =
        co_await rt::spawn_blocking(std::move(job));
    // Nothing was cached, so the same keys are missing again, and asked for, in the next load.
    if (!items)
        co_return;

    PresentationMap icons;
    {
        auto cache = host.presentation.lock();
        if (cache.poisoned() || !store_presented(*cache, std::move(*items)))
            co_return;
        // A copy again, so the cache is unlocked before the writer locks the view state.
        icons = *cache;
    }
    // If the discovery failed there are no rows to pass, and the listed section only has its names
    // and icons redrawn.
    apply_application_rows(host, generation, std::move(shown_rows), icons);
}

rt::Task<> refresh_tracker_status(WorkerContext& context) {
    co_await refresh_tracker_status(context, system_presenter());
}

rt::Task<> refresh_tracker_status(WorkerContext& context, ApplicationPresenter present) {
    HostCells& host = *context.host;
    // Read before the wait, so an account change during the reads makes either path's writes fail
    // their check.
    const std::uint64_t generation = host.account_generation.load();
    auto core = host.services;
    auto read_session = [core] { return services::session_view(core); };
    base::Result<services::TrackerStatus> tracker =
        co_await rt::spawn_blocking(std::move(read_session));
    base::Result<classification::DiscoveredApps> discovered = services::discovered_apps(core);
    std::optional<RecognitionLoaded> rows;
    if (discovered)
        rows = presentation_rows(std::move(*discovered));
    // A failed read also takes the full load, which reads both sources again and publishes the
    // failure text.
    if (!tracker || !rows || context.presented != facts_of(*tracker, *rows)) {
        co_await load_presentation(context, generation, std::move(present));
        co_return;
    }
    // Only the running session's time moved: the window's clock follows it
    // without the rows being built again.
    PresentationOutcome outcome{std::move(tracker), false, host.tracking_control_busy.load(),
                                std::move(*rows), cached_presentation(host)};
    // The outcome says the overview did not ask, so the playtime rows and the week are kept.
    // `context.presented` still matches and needs no update.
    apply_presentation(host, generation, std::move(outcome));
}

}  // namespace host
