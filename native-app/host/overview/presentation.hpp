// The presentation loader: the tracker's state with the running session,
// the local playtime rows and the applications recognition discovered, each
// with its display name and icon.
//
// One load reads the tracker (the full status with the recent sessions when
// the overview was asked for, else the cheap session view) and the
// discovered applications, publishes both through the presentation writer
// under the account generation fixed at its start, tells the relay whether
// the overview shows a running session, and then, while the window is
// active, presents at most one batch of 64 applications that have no cached
// name and icon yet (in byte order of their keys). The cache (the host's
// presentation map) keeps only items the application presentation marks as
// complete, shrinks to the applications on show after a load that read both
// sources, and is redrawn onto the rows only when an entry changed.
//
// A tracker change (every 2-second save of a running game makes one) moves
// the running session's time without a load while nothing else changed.
//
// Threads: the worker, one load at a time; the tracker read and the
// presentation batch run on the blocking pool. The view state is locked only
// inside the writers and for one short read.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "native-app/host/overview/rows.hpp"
#include "native-app/host/worker_context.hpp"
#include "native-core/app_presentation/batch.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// Names and icons of a batch of application keys; blocking work.
using ApplicationPresenter = std::function<std::vector<app_presentation::ApplicationPresentation>(
    std::vector<std::string> keys)>;
// The program's: `app_presentation::present_applications`.
ApplicationPresenter system_presenter();

// The application keys one load shows, each once, in byte order.
using PresentationKeys = std::set<std::string, std::less<>>;

// The first `app_presentation::max_batch_names` keys without a cache entry.
std::vector<std::string> keys_to_present(const PresentationKeys& keys,
                                         const PresentationMap& cache);

// Stores the complete items of a batch; true when an entry is new or its
// name or icon differ from the cached one.
bool store_presented(PresentationMap& cache,
                     std::vector<app_presentation::ApplicationPresentation> items);

// Fixes the account generation and loads with the program's presenter.
rt::Task<> refresh_presentation(WorkerContext& context);

// One load whose every write is checked against `generation`.
rt::Task<> load_presentation(WorkerContext& context, std::uint64_t generation,
                             ApplicationPresenter present);

// After a tracker change: reads the cheap session view and the discovered
// applications; when the running session, the storage error and the
// applications are those the last load showed (a running game's save moved
// its elapsed time), writes the session and the status alone, with the
// cached names and icons; otherwise loads the presentation.
rt::Task<> refresh_tracker_status(WorkerContext& context);
rt::Task<> refresh_tracker_status(WorkerContext& context, ApplicationPresenter present);

}  // namespace host
