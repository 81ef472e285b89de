/*
 * Creates the data folder, hands out a shared recorder for it and sets that recorder's clean-exit
 * flag.
 */
#include "crash_markers.hpp"

#include <system_error>

namespace main {

base::Result<std::shared_ptr<CrashRecorder>> open_crash_recorder(
    const std::filesystem::path& data_folder) {
    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    // A folder that already exists is no error here.
    if (error) return base::fail(error.message());
    return std::make_shared<CrashRecorder>(data_folder);
}

void install_crash_panic_hook(const std::shared_ptr<CrashRecorder>& /*recorder*/) {}

void mark_clean_exit(CrashRecorder& recorder) { recorder.clean_exit_.exchange(true); }

}  // namespace main
