// Stand-in, replaced by the command handling: every command is taken and
// dropped.
#include "native-app/host/commands.hpp"

namespace host {

rt::Task<> handle_command(WorkerContext& /*context*/, UiCommand /*command*/,
                          std::uint64_t /*dispatch_generation*/) {
    co_return;
}

}  // namespace host
