// Stand-in, replaced by the presentation loader: nothing is read.
#include "native-app/host/presentation.hpp"

namespace host {

rt::Task<> refresh_presentation(WorkerContext& /*context*/) {
    co_return;
}

}  // namespace host
