#include "native-core/game_catalog/refresh.hpp"

#include <algorithm>
#include <utility>

#include "native-core/game_catalog/lookup.hpp"
#include "native-core/game_catalog/storage.hpp"
#include "native-core/operations.hpp"
#include "native-core/runtime/runtime.hpp"

namespace game_catalog {

namespace {

using operations::Operation;
using operations::Outcome;

// The catalog this task knows to be stored and published: what the next
// request sends as If-None-Match, and when the service last confirmed it.
struct Remembered {
    std::optional<std::string> etag;
    std::uint64_t checked_at_ms = 0;
};

// The outcome of a storage step that ran to its end. Wrapped so that a
// step's own sentence stays apart from a job that never finished.
struct StepDone {
    base::Status status;
};

// The start-up load, with the index of a stored catalog built on the pool.
struct Loaded {
    base::Result<std::optional<GameCatalog>> stored;
    std::optional<CatalogIndex> index;
};

enum class Reply : std::uint8_t {
    Failed,      // nothing usable came back; nothing changes
    Unchanged,   // 304: the stored catalog is current
    Downloaded,  // 200 with a readable document that has an index
};

struct Fetched {
    Reply reply = Reply::Failed;
    std::optional<GameCatalog> catalog;
    std::optional<CatalogIndex> index;
};

// One request and its reply, read and understood: blocking.
Fetched fetch(const https::Client& client, const https::Request& request,
              const https::Cancellation& cancel, std::uint64_t now_ms) {
    const auto read_body = [](const https::ReplyHead& head) { return head.status == 200; };
    https::Exchange exchange = client.perform(request, read_body, kMaxCatalogBytes, cancel);
    if (exchange.failure)
        return {};
    if (exchange.head.status == 304)
        return {.reply = Reply::Unchanged};
    if (exchange.head.status != 200 || exchange.body_end != https::BodyEnd::Complete)
        return {};
    std::optional<std::string> etag;
    if (const auto tag = exchange.head.first("ETag"); tag && https::is_header_text(*tag))
        etag.emplace(*tag);
    auto payload = read_payload(exchange.body);
    if (!payload)
        return {};
    GameCatalog catalog = catalog_from(std::move(*payload), std::move(etag), now_ms);
    auto index = validate_catalog(catalog);
    if (!index)
        return {};
    return {.reply = Reply::Downloaded, .catalog = std::move(catalog), .index = std::move(index)};
}

// Sets the status from a storage step: the task failure when the step
// never finished, else its sentence, or cleared. True when it succeeded.
bool settle_status(bool finished, const std::string* sentence) {
    if (!finished) {
        services::set_catalog_status(std::string(kStorageTaskFailed));
        return false;
    }
    if (sentence != nullptr) {
        services::set_catalog_status(*sentence);
        return false;
    }
    services::set_catalog_status(std::nullopt);
    return true;
}

bool settle_status(const base::Result<StepDone>& job) {
    const std::string* sentence = nullptr;
    if (job && !job->status)
        sentence = &job->status.error();
    return settle_status(job.has_value(), sentence);
}

bool is_fresh(const std::optional<Remembered>& remembered, std::uint64_t now_ms) {
    if (!remembered)
        return false;
    // A check time in the future (the clock was set back) counts as now.
    const std::uint64_t age = now_ms - std::min(now_ms, remembered->checked_at_ms);
    return age < kFreshForMs;
}

// One cycle after the freshness test: request, then record or store.
// True when it succeeded.
rt::Task<bool> run_cycle(const RefreshSettings& settings, std::optional<Remembered>& remembered,
                         std::uint64_t now_ms) {
    if (!settings.client)
        co_return false;
    std::optional<std::string> sent_etag;
    if (remembered)
        sent_etag = remembered->etag;
    https::Request request = catalog_request(settings.client->origin(), sent_etag);
    https::Cancellation cancel;
    https::CancelOnDrop guard(cancel);
    auto fetch_job = [client = settings.client, request = std::move(request), cancel, now_ms] {
        return fetch(*client, request, cancel, now_ms);
    };
    auto fetched = co_await rt::spawn_blocking(std::move(fetch_job));
    guard.disarm();
    if (!fetched || fetched->reply == Reply::Failed)
        co_return false;

    if (fetched->reply == Reply::Unchanged) {
        auto save_job = [save = settings.storage.save_checked_at, database = settings.database,
                         now_ms] { return StepDone{save(database, now_ms)}; };
        auto saved = co_await rt::spawn_blocking(std::move(save_job));
        if (!settle_status(saved))
            co_return false;
        remembered = Remembered{.etag = std::move(sent_etag), .checked_at_ms = now_ms};
        co_return true;
    }

    std::optional<std::string> etag = fetched->catalog->etag;
    auto store_job = [persist = settings.storage.persist, database = settings.database,
                      catalog = std::move(*fetched->catalog)] {
        return StepDone{persist(database, catalog)};
    };
    auto stored = co_await rt::spawn_blocking(std::move(store_job));
    const bool ok = settle_status(stored);
    // Matching uses the new catalog in this run even when it could not be
    // stored; nothing new is remembered then, so it is downloaded again.
    services::publish_catalog(std::move(*fetched->index));
    if (ok)
        remembered = Remembered{.etag = std::move(etag), .checked_at_ms = now_ms};
    co_return ok;
}

}  // namespace

StorageSteps StorageSteps::database() {
    StorageSteps steps;
    steps.load = game_catalog::load_stored_catalog;
    steps.save_checked_at = game_catalog::save_checked_at;
    steps.persist = game_catalog::persist_catalog;
    return steps;
}

https::Request catalog_request(std::string_view origin, const std::optional<std::string>& etag) {
    https::Request request;
    request.method = https::Method::Get;
    request.url = std::string(origin) + std::string(kCatalogPath);
    request.headers.push_back({"Accept", "application/json"});
    request.headers.push_back({"Origin", std::string(kCatalogOrigin)});
    if (etag && https::is_header_text(*etag))
        request.headers.push_back({"If-None-Match", *etag});
    return request;
}

rt::Task<> refresh_catalog(RefreshSettings settings) {
    const rt::Handle runtime = rt::Handle::current();
    std::optional<Remembered> remembered;

    auto load_job = [load = settings.storage.load, database = settings.database] {
        Loaded loaded{.stored = load(database), .index = std::nullopt};
        if (loaded.stored && *loaded.stored)
            loaded.index = validate_catalog(**loaded.stored);
        return loaded;
    };
    auto loaded = co_await rt::spawn_blocking(std::move(load_job));
    const std::string* sentence = nullptr;
    if (loaded && !loaded->stored)
        sentence = &loaded->stored.error();
    settle_status(loaded.has_value(), sentence);
    if (loaded && loaded->index) {
        const GameCatalog& stored = **loaded->stored;
        remembered = Remembered{.etag = stored.etag, .checked_at_ms = stored.checked_at_ms};
        services::publish_catalog(std::move(*loaded->index));
    }
    if (!settings.network_access)
        co_return;

    for (;;) {
        const std::uint64_t now_ms = runtime.clock().wall_ms();
        if (is_fresh(remembered, now_ms)) {
            co_await rt::sleep(kRecheckInterval);
            continue;
        }
        auto measurement = operations::begin_operation(Operation::CatalogRefresh);
        const bool ok = co_await run_cycle(settings, remembered, now_ms);
        operations::finish_operation(std::move(measurement),
                                     ok ? Outcome::Success : Outcome::Failure);
        const rt::Duration pause = ok ? kRecheckInterval : kRetryInterval;
        co_await rt::sleep(pause);
    }
}

rt::Task<> refresh_catalog(std::filesystem::path database, bool network_access,
                           std::shared_ptr<const https::Client> client) {
    RefreshSettings settings;
    settings.database = std::move(database);
    settings.network_access = network_access;
    settings.client = std::move(client);
    return refresh_catalog(std::move(settings));
}

}  // namespace game_catalog
