// The presentation loader: the tracker's view, the local playtime rows and
// the discovered applications with their names and icons.
#pragma once

#include "native-app/host/worker.hpp"
#include "runtime/runtime.hpp"

namespace host {

// Reads the presentation and publishes it through the writers.
rt::Task<> refresh_presentation(WorkerContext& context);

}  // namespace host
