// One sampling of running processes for the classification pass: a step of
// the launcher scan, then the evidence of the processes in view, all under
// the scan's lock.
//
// Callers: the classification pass, on the blocking pool. Takes the launcher
// scan's mutex for the whole sampling (see launcher_libraries/scan.hpp for
// the lock order) and never lets an exception out of it: a sampling that
// fails starts the scan over and fails with the sentence below.
#pragma once

#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/process_evidence/evidence.hpp"

namespace process_evidence {

// The error of a sampling whose scan lock is poisoned or that failed.
inline constexpr std::string_view launcher_evidence_unavailable = "Launcher evidence unavailable.";

// Blocking body of one sampling of running processes for the
// classification pass, all under the scan's lock: one scan step (unless
// `foreground_only`), the foreground pid, then the evidence of the
// foreground process alone (`foreground_only`) or of every process owning
// a visible window, then the foreground pid again. The sample is stable
// when both readings are the same non-zero pid; it carries the first.
base::Result<LauncherSample> scan_and_sample_task(
    const launcher_libraries::SharedLauncherScan& scan, bool foreground_only);
base::Result<LauncherSample> scan_and_sample_task(
    const launcher_libraries::SharedLauncherScan& scan, bool foreground_only,
    const EvidenceSources& sources);

}  // namespace process_evidence
