// The shell's update tasks: one update action the user asked for, a new
// update policy, the installer hand-off that quits the program once the
// installer has its permission, the daily scheduled check, and the watch
// that installs an automatically downloaded update as soon as the program
// has stayed idle.
//
// All run on the runtime's workers; the install job itself runs on the
// blocking pool. None touches a view: results go out through the updater's
// status watch and the `app_commands` channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "native-app/app_channels.hpp"
#include "native-app/update_install/update_install.hpp"
#include "native-app/updates/install.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/runtime/runtime.hpp"

namespace main {

inline constexpr std::chrono::seconds kDailyCheckPeriod{86'400};
inline constexpr std::chrono::seconds kIdleInstallPass{5};
inline constexpr std::chrono::seconds kIdleInstallSettle{5};
inline constexpr std::chrono::seconds kBlockedInstallReport{3'600};

// The update actions the user can ask for.
enum class UpdateAction : std::uint8_t {
    DownloadOffered = 0,  // download the update on offer
    Check = 1,            // the Check for Updates action
    Install = 2,          // the install action
};

// One update action. `tracking_busy` (tracking is not idle for an update)
// and `host_busy` (the host's busy indicator) hold an install back. The
// download of an offer whose signed expiry has passed is never started: a
// fresh check, measured as "update.check", offers it again and the user
// chooses again.
rt::Task<> run_update_action(std::shared_ptr<updates::Updater> updater, UpdateAction action,
                             bool tracking_busy, bool host_busy);

// Applies the policy the user chose: running checks and downloads stop,
// the policy is saved (a policy that cannot be saved becomes "never" for
// this run and the status shows why), and under "ask first" or "automatic"
// a scheduled check follows.
rt::Task<> apply_update_policy(std::shared_ptr<updates::Updater> updater,
                               updates::UpdatePolicy policy);

// Runs the install job of `ticket` on the blocking pool; when the installer
// has its permission, force-sends Quit (displacing the oldest queued code
// when the channel is full). A failure has already been published by the
// job: nothing more happens.
rt::Task<> run_update_handoff(updates::InstallTicket ticket,
                              std::shared_ptr<updates::InstallGatePorts> ports,
                              update_install::InstallEnvironment env,
                              app_channels::AppCommandSender sender);

// The scheduled check, once a day; `delay_first` (after an update rollback)
// waits a day before the first one.
rt::Task<> run_daily_update_check(std::shared_ptr<updates::Updater> updater, bool delay_first);

// What the idle-install watch asks of the rest of the program.
struct IdleInstallInputs {
    // Not idle for an update (the core's verdict), or the host's busy
    // indicator set. Runs on the blocking pool.
    std::function<bool()> blocked;
    // Records "update.install" as "unavailable"; the program's default
    // goes to the operations telemetry.
    std::function<void()> record_unavailable;
};

// One pass every 5 seconds: sends InstallWhenIdle while an automatic
// install is pending and has been seen unblocked for at least 5 seconds;
// records "unavailable" once an hour while it stays blocked.
rt::Task<> watch_idle_install(IdleInstallInputs inputs, std::shared_ptr<updates::Updater> updater,
                              app_channels::AppCommandSender sender);

}  // namespace main
