// The validated-workouts loader: the signed-in user's validated workouts,
// one page at a time, through the account service (the request needs the
// session credential that only the account task holds).
//
// A load shows its loading text, asks the account task without waiting (a
// full request channel is "Account service is busy. Retry later."), awaits
// the page and shows it, appended to the rows already shown for an older
// page. Three guards keep a page of another account out: the account
// generation read at the start (every write is checked against it), the
// account id the page was served under, and, for the automatic refresh,
// the in-flight refresh that `refresh_workouts` checks before it loads.
//
// Threads: the worker, one load at a time; the view state is locked only
// for the short read of the rows shown and inside the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "native-app/host/worker_context.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

inline constexpr std::string_view kInvalidWorkoutCursor = "Invalid workout cursor.";
inline constexpr std::string_view kSignInForFitnessData =
    "Sign in to see your synced fitness data.";
inline constexpr std::string_view kAccountServiceBusy = "Account service is busy. Retry later.";
inline constexpr std::string_view kAccountChangedRefresh = "Account changed. Refresh your data.";

// The first page (no cursor), or the page at `cursor` appended (`older`).
// Nothing while the window is inactive; the sign-in prompt without a cached
// account.
rt::Task<> load_workouts(WorkerContext& context, std::optional<std::uint64_t> cursor, bool older);

// The workouts follow-up of the automatic refresh `sequence`: loads the
// first page while the refresh is still the one in flight and its account
// is still the cached and current one; a later refresh's record stays.
rt::Task<> refresh_workouts(WorkerContext& context, std::uint64_t sequence);

}  // namespace host
