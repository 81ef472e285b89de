// The standings-artwork loader: fetches the companion portraits and rank
// crests that the shown standings rows still lack, a few at a time, and
// hands the pictures to the worker in small batches, so that the rows show
// at once and the pictures fill in as they arrive.
//
// `apply_standings` (below) starts one loader per artwork
// generation and keeps it in the artwork-loader slot; a new start, the
// window going inactive and shutdown abort it, which aborts its fetches.
//
//   - At most 4 fetches run at once, started in list order.
//   - A batch holds at most 4 results, in the order their fetches finished.
//     It goes out when it is full, 32 ms after its first result, or when no
//     fetch is left running; a fetch that already finished is taken before a
//     deadline that already passed.
//   - One fetch tries the item's candidate pictures in order: an address
//     outside the CDN's two artwork trees is skipped without a request, a
//     cached picture is used without one, otherwise the picture is
//     downloaded (4 MiB at most), checked and reduced on the blocking pool
//     under one of the store's two decode permits, and cached.
//   - Companion items read the companion catalog, which one fetch at a time
//     refreshes: after a success it holds for 24 hours, after a failure the
//     previous catalog (empty at first) is kept and no new download is tried
//     for 300 seconds.
//
// Nothing here produces a user text: an item without a picture yields no
// result, and the worker applies a batch only while both its generations
// are current.
//
// Threads: runtime workers; decoding on the blocking pool. Locks: the
// catalog's gate (asynchronous, held from the deadline check to the
// candidate list, never across a picture download), the catalog cell and
// the store's cache lock (leaves, held for a copy or a list operation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "native-app/host/host_cells.hpp"
#include "native-core/artwork.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

inline constexpr std::size_t kArtworkFetchesAtOnce = 4;
inline constexpr std::size_t kArtworkBatchSize = 4;
inline constexpr rt::Duration kArtworkBatchDelay = std::chrono::milliseconds(32);
inline constexpr rt::Duration kCatalogLifetime = std::chrono::hours(24);
inline constexpr rt::Duration kCatalogRetryDelay = std::chrono::seconds(300);

rt::Task<> run_artwork_loader(std::vector<ArtworkKey> items,
                              std::shared_ptr<artwork::ArtworkStore> client,
                              std::shared_ptr<CompanionCatalogCache> catalog,
                              HostQueueSender commands, std::uint64_t artwork_generation,
                              std::uint64_t account_generation);

// The picture of one item, or nothing.
rt::Task<std::optional<ArtworkFetched>> fetch_artwork(
    ArtworkKey item, std::shared_ptr<artwork::ArtworkStore> client,
    std::shared_ptr<CompanionCatalogCache> catalog);

// Queues `batch` as one ArtworkBatch, waiting for room. True when it was
// empty or queued; false when the queue is closed.
rt::Task<bool> send_artwork_batch(HostQueueSender commands, std::vector<ArtworkFetched> batch,
                                  std::uint64_t artwork_generation,
                                  std::uint64_t account_generation);

// After `standings` was written: prunes the artwork the rows no longer need
// and, while the window is active and the host has an artwork client,
// restarts the loader for what is missing.
void apply_standings(const std::shared_ptr<HostCells>& host);

// The artwork keys the loaded standings rows need, sorted, without
// duplicates.
std::vector<ArtworkKey> needed_artwork(const HostViewState& state);

}  // namespace host
