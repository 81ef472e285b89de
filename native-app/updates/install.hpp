// The install job and its gate: the last-moment decision whether the
// installer waiting at the hand-off gets its permission, the job around it
// that re-checks the updater's authorization and records the outcome, and
// the start-up job that acknowledges a finished update.
//
// Locks, in this order: the updater state, the session tracker, the account
// state. The permission is given while all three are held, so no session
// can start and no account operation begin between the last check and the
// permission. The services are shut down after the tracker lock is released
// and while the updater lock is still held.
//
// Threads: the install job and the acknowledgment run on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "native-app/update_install/update_install.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/base/result.hpp"

namespace updates {

// What the gate reads of the session tracker, under its lock.
struct TrackerGateState {
    bool shutting_down = false;
    bool suspended = false;
    bool session_active = false;
    // A failed history write waiting for a retry, or the storage error.
    bool history_error = false;
};

// The rest of the program as the gate sees it. The program's form sits on
// the core services and the host; tests use fakes.
class InstallGatePorts {
  public:
    virtual ~InstallGatePorts() = default;
    // The host's tracking-control busy flag or its pending window request.
    virtual bool host_markers_set() = 0;
    // Calls `work` with the tracker's state while holding the tracker lock;
    // `close_for_shutdown` closes the tracker through that held lock. False,
    // without calling `work`, when the lock is poisoned.
    virtual bool with_tracker_locked(
        const std::function<void(const TrackerGateState&,
                                 const std::function<void()>& close_for_shutdown)>& work) = 0;
    // Under one holding of the account lock: refuses unless the account
    // service is open, idle and in a settled status; else calls `permit`
    // and, when it succeeds, closes the account service. The sentence of
    // the refusal or of `permit`.
    virtual base::Status close_account_for_install(const std::function<base::Status()>& permit) = 0;
    virtual void shutdown_services() = 0;
    virtual bool is_idle_for_update() = 0;
};

// The gate: consumes the hand-off; a refusal drops it (cancellation).
base::Status install_gate(update_install::InstallerHandoff handoff, InstallGatePorts& ports);

// The account part of the gate, run while the tracker lock is held.
base::Status account_install_gate(InstallGatePorts& ports, update_install::InstallerHandoff handoff,
                                  const std::function<void()>& close_tracker_for_shutdown);

// The install job of one ticket; releasing the ticket at its end clears
// the updater's installing flag.
base::Status install_staged_update_task(InstallTicket ticket, InstallGatePorts& ports,
                                        const update_install::InstallEnvironment& env);

// The line printed when an acknowledgment fails.
inline constexpr std::string_view kRecoveryRetained =
    "The previous application was retained for update recovery.";

// The start-up job: the acknowledgment, then the claimed telemetry,
// forwarded only after a successful one. True when it succeeded.
bool acknowledge_update_task(const std::filesystem::path& data_folder,
                             const update_install::InstallEnvironment& env);

}  // namespace updates
