// The account panel's state as the worker writes it.
#pragma once

#include <cstdint>
#include <string>

#include "auth/account_request.hpp"
#include "native-app/host/worker.hpp"

namespace host {

// Reads the account state from the services and rewrites the account panel
// and the walking-pad sharing block.
void apply_account_state(WorkerContext& context);

// Shows the restoration notice while it still applies: no account request
// pending, `generation` still current, and the status still "restoring".
void show_account_restoring(WorkerContext& context, std::string notice, std::uint64_t generation);

// Maps an account snapshot to the account panel and caches the account for
// the worker (with the account generation of that moment).
void map_account_status(WorkerContext& context, auth::AccountState state, std::uint64_t generation);

}  // namespace host
