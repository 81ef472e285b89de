// Stand-in, replaced by the workouts loader: the follow-up only forgets its
// in-flight refresh.
#include "native-app/host/workouts.hpp"

namespace host {

rt::Task<> refresh_workouts(WorkerContext& context, std::uint64_t sequence) {
    if (context.in_flight_refresh && context.in_flight_refresh->sequence == sequence)
        context.in_flight_refresh.reset();
    co_return;
}

}  // namespace host
