// Crash markers: the record of runs that did not end in order.
//
// This is the minimal form start-up arms: the recorder writes no files yet;
// it only keeps the once-only clean-exit flag. The crash-marker subsystem
// replaces it with "native-session-active.json", "native-crash.json" and the
// panic hook. The recorder is shared; its flag is atomic, no locks.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace main {

class CrashRecorder {
public:
    explicit CrashRecorder(std::filesystem::path data_folder)
        : data_folder_(std::move(data_folder)) {}

    bool clean_exit_marked() const { return clean_exit_.load(); }

private:
    friend void mark_clean_exit(CrashRecorder& recorder);
    std::filesystem::path data_folder_;
    std::atomic<bool> clean_exit_{false};
};

base::Result<std::shared_ptr<CrashRecorder>> open_crash_recorder(
    const std::filesystem::path& data_folder);

// Installs the panic hook that records a crash, keeping the previous one.
void install_crash_panic_hook(const std::shared_ptr<CrashRecorder>& recorder);

// Marks the clean exit, the first time only.
void mark_clean_exit(CrashRecorder& recorder);

}  // namespace main
