// Stand-ins, replaced by the command groups: every command handed here is
// taken and dropped.
#include "native-app/host/command_groups.hpp"

namespace host {

rt::Task<> handle_correction_command(WorkerContext& /*context*/, UiCommand /*command*/,
                                     std::uint64_t /*dispatch_generation*/) {
    co_return;
}

rt::Task<> handle_preference_command(WorkerContext& /*context*/, UiCommand /*command*/,
                                     std::uint64_t /*dispatch_generation*/) {
    co_return;
}

rt::Task<> handle_account_command(WorkerContext& /*context*/, UiCommand /*command*/,
                                  std::uint64_t /*dispatch_generation*/) {
    co_return;
}

rt::Task<> handle_report_or_sharing_command(WorkerContext& /*context*/, UiCommand /*command*/,
                                            std::uint64_t /*dispatch_generation*/) {
    co_return;
}

}  // namespace host
