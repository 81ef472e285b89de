/*
 * Works out which pictures the loaded standings rows lack and brings them in from the artwork CDN.
 * apply_standings takes the sorted keys from needed_artwork, drops held pictures that are no
 * longer needed, and spawns run_artwork_loader for the missing ones. That coroutine keeps a few
 * fetch_artwork tasks going, each trying its candidates through fetch_candidate until one gives a
 * picture. Results go back as ArtworkBatch messages stamped with two generation numbers, so a
 * batch from a replaced loader can be told from a current one. Loaders share the companion catalog
 * through CompanionCatalogCache.
 */
#include "native-app/host/overview/artwork_loader.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "native-app/host/blocking_jobs.hpp"

namespace host {
namespace {

using FetchOutcome = std::optional<ArtworkFetched>;

// The store's client reaches one origin: the CDN's in the program, a local
// server in tests. An address that passed the CDN check keeps its path.
std::string request_url(const artwork::ArtworkStore& store, std::string_view checked_url) {
    // Only the path survives: the request goes to the client's own origin, whatever host the
    // address named. An address that cdn_url turns down becomes a request for "/" instead of an
    // error, so both callers check the address before they come here.
    const auto url = artwork::cdn_url(checked_url);
    return store.client->origin() + (url ? url->path : std::string("/"));
}

// Copies the encoded bytes, so the result does not depend on how long the cache keeps its entry.
// An image without bytes gives an empty SharedImage.
SharedImage shared_image(const artwork::ArtworkImage& image) {
    if (!image.png)
        return SharedImage();
    return SharedImage(std::string(image.png->begin(), image.png->end()));
}

// The companion catalog's download and parse; nothing on any failure.
rt::Task<std::optional<artwork::CompanionCatalog>> download_catalog(
    std::shared_ptr<artwork::ArtworkStore> client) {
    const std::string url =
        std::string(artwork::kCdnOrigin) + std::string(artwork::kCompanionsPath);
    if (!artwork::is_companions_url(url))
        co_return std::nullopt;
    auto body = co_await artwork::download_artwork(client, request_url(*client, url),
                                                   artwork::kCatalogDownloadLimit);
    // An empty body counts as a failed download and takes no permit.
    if (!body || body->empty())
        co_return std::nullopt;
    // Acquired only after the download, so a slow transfer does not keep a permit from other
    // decoding work. The permit then moves through the job into the parser.
    rt::Permit permit = co_await client->permits.acquire();
    auto job = [bytes = std::move(*body), permit = std::move(permit)]() mutable {
        // The text is a second copy of the body. Swapping with an empty buffer frees the first
        // before parsing starts, so the two are not both held during the parse.
        std::string text(bytes.begin(), bytes.end());
        base::Bytes().swap(bytes);
        return parse_companion_catalog_blocking(std::move(text), std::move(permit));
    };
    auto parsed = co_await rt::spawn_blocking(std::move(job));
    // Two layers: the outer one is empty when the job itself failed, the inner one when the parser
    // returned no catalog.
    if (!parsed || !*parsed)
        co_return std::nullopt;
    co_return std::move(**parsed);
}

// The candidate pictures of a companion, from the catalog as it stands
// after a refresh that was due.
rt::Task<std::vector<artwork::ArtworkReference>> companion_candidates(
    CompanionArtwork companion, std::shared_ptr<artwork::ArtworkStore> client,
    std::shared_ptr<CompanionCatalogCache> cache) {
    // One refresh at a time: the others wait here and then find the new
    // deadline.
    rt::Permit gate = co_await cache->gate.acquire();
    // Read before the download, so the time a download takes counts against the lifetime or the
    // retry delay.
    const rt::MonoTime now = rt::now();
    // No deadline means that no refresh has been tried yet, so the first companion fetch downloads
    // the catalog.
    if (!cache->refresh_deadline || now >= *cache->refresh_deadline) {
        auto fresh = co_await download_catalog(client);
        if (fresh) {
            auto held = cache->catalog.lock();
            if (!held.poisoned())
                *held = std::move(*fresh);
        }
        // A failure keeps the last good catalog and is not retried for a while.
        cache->refresh_deadline = now + (fresh ? kCatalogLifetime : kCatalogRetryDelay);
    }
    // Held until the candidate list is built, because the pointer below looks into the locked
    // cell. A poisoned or still empty cell passes a null catalog on.
    auto held = cache->catalog.lock();
    const artwork::CompanionCatalog* catalog =
        !held.poisoned() && held->has_value() ? &**held : nullptr;
    co_return artwork::companion_artwork_reference(catalog, companion.content_id,
                                                   companion.species);
}

// One candidate's picture: from the cache, or downloaded, checked, reduced
// and cached.
rt::Task<std::optional<SharedImage>> fetch_candidate(
    artwork::ArtworkReference candidate, std::shared_ptr<artwork::ArtworkStore> client) {
    if (!artwork::is_allowed_artwork_url(candidate.url))
        co_return std::nullopt;
    if (auto cached = artwork::cached_artwork(*client, candidate.cache_key); cached && *cached)
        co_return shared_image(**cached);
    auto body = co_await artwork::download_artwork(client, request_url(*client, candidate.url),
                                                   artwork::kImageDownloadLimit);
    if (!body || body->empty())
        co_return std::nullopt;
    rt::Permit permit = co_await client->permits.acquire();
    auto job = [bytes = std::move(*body), permit = std::move(permit)]() mutable {
        return normalize_artwork_blocking(std::move(bytes), std::move(permit));
    };
    auto normalized = co_await rt::spawn_blocking(std::move(job));
    if (!normalized || !*normalized)
        co_return std::nullopt;
    // Made before the cache call, which takes the normalized image by move. If caching fails, this
    // copy is dropped as well and the candidate counts as failed.
    SharedImage picture = shared_image(**normalized);
    if (!artwork::cache_artwork(*client, std::move(candidate.cache_key), std::move(**normalized)))
        co_return std::nullopt;
    co_return picture;
}

}  // namespace

rt::Task<std::optional<ArtworkFetched>> fetch_artwork(
    ArtworkKey item, std::shared_ptr<artwork::ArtworkStore> client,
    std::shared_ptr<CompanionCatalogCache> catalog) {
    std::vector<artwork::ArtworkReference> candidates;
    if (const auto* crest = std::get_if<RankCrestArtwork>(&item)) {
        // A tier without a crest reference leaves the candidate list empty, so the fetch ends
        // without a result and without a request.
        if (auto reference = artwork::rank_crest_reference(artwork::parse_rank_tier(crest->tier)))
            candidates.push_back(std::move(*reference));
    } else {
        const auto& companion = std::get<CompanionArtwork>(item);
        // Nothing to look up: the catalog is not touched.
        if (!companion.content_id && !companion.species)
            co_return std::nullopt;
        candidates = co_await companion_candidates(companion, client, catalog);
    }
    // Candidates are tried one after another and the first picture wins. A candidate that fails
    // for whatever reason just gives way to the next one.
    for (artwork::ArtworkReference& candidate : candidates) {
        auto picture = co_await fetch_candidate(std::move(candidate), client);
        if (!picture)
            continue;
        // The key moves out only on success, and the coroutine returns right after, so no later
        // round of the loop sees a moved-from key.
        ArtworkFetched fetched{std::move(item), std::move(*picture)};
        co_return fetched;
    }
    co_return std::nullopt;
}

rt::Task<bool> send_artwork_batch(HostQueueSender commands, std::vector<ArtworkFetched> batch,
                                  std::uint64_t artwork_generation,
                                  std::uint64_t account_generation) {
    // Lets the loader send its last batch without checking whether anything is in it.
    if (batch.empty())
        co_return true;
    HostMessage::ArtworkBatch results{std::move(batch), artwork_generation, account_generation};
    auto message = HostMessage(std::move(results));
    const bool sent = co_await commands.send(std::move(message));
    co_return sent;
}

rt::Task<> run_artwork_loader(std::vector<ArtworkKey> items,
                              std::shared_ptr<artwork::ArtworkStore> client,
                              std::shared_ptr<CompanionCatalogCache> catalog,
                              HostQueueSender commands, std::uint64_t artwork_generation,
                              std::uint64_t account_generation) {
    // Dropped with the loader (an abort, a closed queue): the fetches still
    // running are aborted with it.
    rt::TaskSet<FetchOutcome> running;
    std::size_t next = 0;
    // Takes the next key in list order, or does nothing once the list is used up. With ten items,
    // four start at once and the other six start one by one as earlier fetches finish.
    const auto start_next = [&] {
        if (next < items.size())
            running.spawn(fetch_artwork(std::move(items[next++]), client, catalog));
    };
    while (running.size() < kArtworkFetchesAtOnce && next < items.size()) start_next();

    std::vector<ArtworkFetched> batch;
    std::optional<rt::MonoTime> deadline;
    for (;;) {
        // Each finished fetch starts a successor while items remain, so an empty set also means
        // that the list is used up. What has gathered since the last delivery goes out now,
        // without waiting for the deadline.
        if (running.empty()) {
            auto last = std::exchange(batch, {});
            co_await send_artwork_batch(commands, std::move(last), artwork_generation,
                                        account_generation);
            co_return;
        }
        std::optional<rt::JoinResult<FetchOutcome>> finished;
        bool deliver = false;
        if (deadline) {
            auto until = rt::sleep_until(*deadline);
            struct Woke {
                std::optional<std::optional<rt::JoinResult<FetchOutcome>>> fetched;
                std::optional<rt::Unit> batch_due;
            };
            // The fetch is listed first, so when both are ready its result still joins the batch
            // that is due. The deadline stays set and fires on a later round unless the batch
            // fills first.
            auto woke = co_await rt::select_biased<Woke>(running.join_next(), std::move(until));
            if (woke.fetched)
                finished = std::move(*woke.fetched);
            else
                deliver = true;
        } else {
            finished = co_await running.join_next();
        }
        if (finished) {
            // Whatever its outcome, a finished fetch makes room for the next.
            start_next();
            // A task that failed and a fetch that found no picture both add nothing, and neither
            // starts the batch clock.
            if (*finished && **finished) {
                batch.push_back(std::move(***finished));
                // Only the first result sets the deadline; later ones do not push it back. Results
                // at 0, 10 and 20 ms leave together at 32 ms, while a fourth at 25 ms fills the
                // batch and sends it at once.
                if (!deadline)
                    deadline = rt::now() + kArtworkBatchDelay;
                deliver = batch.size() >= kArtworkBatchSize;
            }
        }
        if (!deliver)
            continue;
        // The deadline is set exactly while the batch holds something. Left in place, it would cut
        // short the wait of the next batch.
        deadline.reset();
        auto full = std::exchange(batch, {});
        // While this waits for room in the queue no new fetch starts, but those already spawned
        // carry on.
        const bool sent = co_await send_artwork_batch(commands, std::move(full), artwork_generation,
                                                      account_generation);
        if (!sent)
            co_return;
    }
}

std::vector<ArtworkKey> needed_artwork(const HostViewState& state) {
    std::vector<ArtworkKey> keys;
    const auto* loaded = std::get_if<StandingsLoaded>(&state.standings);
    if (!loaded)
        return keys;
    for (const StandingsRow& row : loaded->rows) {
        // Each row asks for two keys, even when it names no companion; fetch_artwork ends such a
        // key before it touches the catalog.
        keys.emplace_back(RankCrestArtwork{row.tier});
        keys.emplace_back(CompanionArtwork{row.companion_content_id, row.companion_species});
    }
    // std::unique removes only neighbours, and apply_standings searches the result with
    // binary_search, so both rely on this order. Three rows of one tier with different companions
    // give six keys, and four remain.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

void apply_standings(const std::shared_ptr<HostCells>& host) {
    if (!host->window_active.load() || !host->artwork_client)
        return;
    std::vector<ArtworkKey> needed;
    {
        auto state = host->view_state.lock();
        if (!state.poisoned())
            needed = needed_artwork(*state);
    }
    // Keeps the held pictures whose key is still needed. The kept map is a subset of the held one,
    // so equal sizes mean nothing was dropped and the shared map is left as it is.
    publish(*host, [&needed](HostViewState& state) {
        const auto& held = state.standings_artwork.get();
        SharedMap<ArtworkKey, SharedImage>::Map kept;
        for (const auto& [key, image] : held)
            if (std::binary_search(needed.begin(), needed.end(), key))
                kept.emplace(key, image);
        if (kept.size() != held.size())
            state.standings_artwork = SharedMap<ArtworkKey, SharedImage>(std::move(kept));
    });
    // Read after the pruning, so only needed keys without a held picture go to the loader.
    std::vector<ArtworkKey> missing;
    {
        auto state = host->view_state.lock();
        if (!state.poisoned())
            for (const ArtworkKey& key : needed)
                if (!state->standings_artwork->contains(key))
                    missing.push_back(key);
    }
    abort_artwork_loader(*host);
    // Raised even when nothing is missing, so batches that an earlier loader had already queued no
    // longer carry the current number.
    const std::uint64_t generation = host->artwork_generation.fetch_add(1) + 1;
    if (missing.empty())
        return;
    std::optional<rt::JoinHandle<void>> replaced;
    {
        // The window may have gone inactive since the check at the top, so it is checked again
        // under the slot lock before a loader is put there.
        auto slot = host->artwork_loader_slot.lock();
        if (slot.poisoned() || !host->window_active.load())
            return;
        replaced = std::exchange(
            *slot, host->runtime.spawn(run_artwork_loader(
                       std::move(missing), host->artwork_client, host->companion_catalog,
                       host->commands, generation, host->account_generation.load())));
    }
    // A handle found in the slot belongs to a loader stored there since the abort above. It is
    // aborted after the slot lock is released.
    if (replaced)
        replaced->abort();
}

}  // namespace host
