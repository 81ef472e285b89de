// Stand-in, replaced by the account panel's state: the account is not
// mapped and the panel is left as it is.
#include "native-app/host/account_panel.hpp"

namespace host {

void apply_account_state(WorkerContext& /*context*/) {}

void show_account_restoring(WorkerContext& /*context*/, std::string /*notice*/,
                            std::uint64_t /*generation*/) {}

void map_account_status(WorkerContext& /*context*/, auth::AccountState /*state*/,
                        std::uint64_t /*generation*/) {}

}  // namespace host
