// The worker's handling of one window command.
#pragma once

#include <cstdint>

#include "native-app/host/ui_command.hpp"
#include "native-app/host/worker.hpp"
#include "runtime/runtime.hpp"

namespace host {

// Runs one queued window command to its end; `dispatch_generation` is the
// account generation the window read when it dispatched it. Every outcome
// goes through the writers.
rt::Task<> handle_command(WorkerContext& context, UiCommand command,
                          std::uint64_t dispatch_generation);

}  // namespace host
