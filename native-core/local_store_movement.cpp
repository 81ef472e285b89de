// Walking-pad steps. This build has no walking-pad database: the movement
// connection never opens, so the store runs without steps, and folding has
// nothing to do.

#include "local_store.hpp"

namespace local_store {

base::Result<sqlite::Connection> open_movement_connection(
    const std::filesystem::path& /*local_path*/, const std::filesystem::path& /*movement_path*/) {
    return base::fail("WalkingPad storage is unavailable.");
}

sqlite::Status clip_session_intervals(sqlite::Connection& /*connection*/,
                                      std::string_view /*session_id*/,
                                      std::uint64_t /*started_at_ms*/,
                                      std::uint64_t /*ended_at_ms*/) {
    return {};
}

sqlite::Status fold_samples_into_intervals(sqlite::Connection& /*connection*/,
                                           std::string_view /*session_id*/,
                                           std::uint64_t /*window_start_ms*/,
                                           std::uint64_t /*window_end_ms*/, bool /*all*/) {
    return {};
}

}  // namespace local_store
