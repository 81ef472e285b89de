// The validated-workouts loader.
#pragma once

#include <cstdint>

#include "native-app/host/worker.hpp"
#include "runtime/runtime.hpp"

namespace host {

// The workouts follow-up of the automatic refresh with this sequence
// number.
rt::Task<> refresh_workouts(WorkerContext& context, std::uint64_t sequence);

}  // namespace host
