// Retention of local data. This build keeps everything: nothing has expired
// yet when the store opens, and the statements that prune sessions and
// walking-pad rows replace this body.

#include "local_store.hpp"

namespace local_store {

base::Status prune_expired_data(sqlite::Connection& /*connection*/, std::uint64_t /*now_ms*/,
                                bool /*with_movement*/) {
    return base::ok();
}

}  // namespace local_store
