/*
 * Gathers one sample of running processes while holding the scan's lock. scan_and_sample_task
 * takes the lock and turns standard exceptions into an error result; sample_locked relies on that
 * lock and fills the sample from the given sources.
 */
#include "native-core/process_evidence/sampling.hpp"

#include <exception>
#include <string>
#include <utility>

namespace process_evidence {
namespace {

LauncherSample sample_locked(launcher_libraries::LauncherScan& scan, bool foreground_only,
                             const EvidenceSources& sources) {
    if (!foreground_only)
        launcher_libraries::advance_library_scan(scan);
    LauncherSample sample;
    sample.foreground_pid = sources.foreground();
    if (foreground_only) {
        // A foreground process that yields no record leaves the list empty, and the sampling still
        // succeeds.
        if (sample.foreground_pid != 0) {
            if (auto record = describe_foreground_process(sample.foreground_pid, scan, sources))
                sample.processes.push_back(std::move(*record));
        }
    } else {
        sample.processes = visible_window_processes(scan, sources);
    }
    const std::uint32_t again = sources.foreground();
    // Readings of 41 then 57 are unstable, and so is zero twice, which names no process.
    sample.foreground_stable = again != 0 && again == sample.foreground_pid;
    return sample;
}

}  // namespace

base::Result<LauncherSample> scan_and_sample_task(
    const launcher_libraries::SharedLauncherScan& scan, bool foreground_only,
    const EvidenceSources& sources) {
    auto guard = scan->lock();
    if (guard.poisoned())
        return base::fail(std::string(launcher_evidence_unavailable));
    try {
        return sample_locked(*guard, foreground_only, sources);
    } catch (const std::exception&) {
        // Runs while the guard still holds the lock: the exception may have stopped a scan step
        // halfway, so the next sampling must not continue from it.
        launcher_libraries::start_over(*guard);
        return base::fail(std::string(launcher_evidence_unavailable));
    }
}

base::Result<LauncherSample> scan_and_sample_task(
    const launcher_libraries::SharedLauncherScan& scan, bool foreground_only) {
    return scan_and_sample_task(scan, foreground_only, EvidenceSources::system());
}

}  // namespace process_evidence
