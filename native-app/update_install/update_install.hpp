// The installer hand-off: the verified installer in the staging folder
// becomes a running installer that waits until the program allows it to
// proceed, and gives up when the program withdraws. Also the installation
// check (is the running program an installation the update may replace?)
// and the start-up acknowledgment that throws the installer's recovery
// copies away once the new version runs.
//
// On this system the three hand-off signals are files in a private folder
// "walkora-update-<id>" (0700) inside `$XDG_RUNTIME_DIR`, created
// exclusively by the program; setting one writes one byte into it and
// closes it. The installer opens the three signals before it sets ready and
// watches its own descriptors: the program removes the folder and its
// signals when the hand-off ends, whichever way, and an installer that
// finds the folder gone has been withdrawn. The installer runs from a sealed in-memory copy of the
// bytes that were verified, never through a shell. The installation check is a fixed `/bin/sh`
// script that receives every value as an argument or an environment variable.
//
// Everything here blocks: the install job's blocking-pool thread, or the
// start-up acknowledgment's. Only the prompt watchdog has a thread of its
// own, always joined before the hand-off goes on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/updates/staging.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/result.hpp"

namespace platform {
class Registry;
class InstallerLauncher;
}  // namespace platform

namespace update_install {

// The program file of an installation; it stands for the installer's
// "Walkora.exe".
inline constexpr std::string_view kInstalledExecutableName = "walkora";
inline constexpr std::string_view kPendingVersionName = "Walkora.pending-version";
inline constexpr std::string_view kUninstallerName = "Uninstall.exe";

// The registry values the installation check reads (current user).
inline constexpr std::string_view kAppKey = "Software\\com.walkora.desktop";
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.walkora.desktop";

// The sixteen names that must be absent from the install location before a
// hand-off.
std::vector<std::string> recovery_file_names();
// The recovery copies the acknowledgment deletes, in order.
std::vector<std::string> previous_copy_names();

// What the hand-off and the checks use of the system; `system()` is the
// program's, tests build their own.
struct InstallEnvironment {
    platform::Registry* registry = nullptr;
    platform::InstallerLauncher* launcher = nullptr;
    // Nothing: the running process's own executable.
    std::optional<std::filesystem::path> running_executable;
    // The program file an update replaces: the running flavour's, so that a
    // local or preview build is not taken for an unfinished update.
    std::string_view executable_name = kInstalledExecutableName;
    // Nothing: `$XDG_RUNTIME_DIR`.
    std::optional<std::filesystem::path> runtime_folder;
    std::chrono::milliseconds ready_deadline{10'000};
    std::chrono::milliseconds prompt_watchdog{15'000};
    // Called by the watchdog when the start is still blocked after
    // `prompt_watchdog`; records "update.prompt" as "unavailable" unless
    // replaced.
    std::function<void()> on_slow_prompt;

    static InstallEnvironment system();
};

// The running executable's path, or "The installed application location
// is unavailable.".
base::Result<std::filesystem::path> running_executable(const InstallEnvironment& env);

// A hand-off in progress, returned once the installer has said it is
// ready. Move-only. Dropping it while still pending sets the cancellation,
// so every way out without the permission tells the installer to give up.
class InstallerHandoff {
  public:
    InstallerHandoff(InstallerHandoff&& other) noexcept;
    InstallerHandoff& operator=(InstallerHandoff&& other) noexcept;
    InstallerHandoff(const InstallerHandoff&) = delete;
    InstallerHandoff& operator=(const InstallerHandoff&) = delete;
    ~InstallerHandoff();

    bool pending() const { return pending_; }
    const std::string& id() const { return id_; }
    const std::filesystem::path& folder() const { return folder_; }
    pid_t installer_pid() const { return pid_; }

  private:
    friend base::Result<InstallerHandoff> run_installer_handoff_from(int,
                                                                     const std::filesystem::path&,
                                                                     const InstallEnvironment&);
    friend base::Status authorize_handoff(InstallerHandoff handoff);
    InstallerHandoff() = default;
    // Cancels a pending hand-off, then removes the signals and the folder.
    void release() noexcept;

    bool pending_ = false;
    std::string id_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    base::UniqueFd folder_fd_;  // open while the folder is this record's to remove
    base::UniqueFd cancellation_;
    base::UniqueFd process_;
    base::UniqueFd permission_;
};

// The hand-off id: 32 lower-case hexadecimal digits of a new random id.
std::string new_handoff_id();

// The three signal names of a hand-off.
std::string ready_event_name(std::string_view id);
std::string permission_event_name(std::string_view id);
std::string cancellation_event_name(std::string_view id);

// "/S", "/UPDATE", "/COMPANION_PID=<pid>", "/HANDOFF=<id>", "/RELAUNCH".
std::vector<std::string> installer_arguments(std::uint32_t process_id, std::string_view id);

// Creates one signal file in the open hand-off folder, exclusively: a
// name that exists is "The update handoff already exists.".
base::Result<base::UniqueFd> create_handoff_event(int folder, std::string_view name);

// Length and SHA-256 of the staged installer against its signed manifest.
base::Status reverify_staged_installer(const updates::StagedUpdate& staged);

// Reads `source` from its start into a SHA-256 (copying every byte to
// `copy` when it is not -1) and compares count and digest with the signed
// ones: "grew after verification." as soon as the count passes the signed
// length, "changed after download." for fewer bytes or another digest.
base::Status verify_installer_bytes(int source, const updates::StagedUpdate& staged, int copy);

// The installation check for `package` (the staged installer, or the
// running executable at the acknowledgment) and the startup version
// (nothing before a hand-off).
base::Status check_installation(const std::filesystem::path& package,
                                std::optional<std::string_view> startup_version,
                                const InstallEnvironment& env);

// The whole hand-off: re-verification, the held copy, the installation
// check, the start and the wait for ready.
base::Result<InstallerHandoff> launch_staged_installer(const updates::StagedUpdate& staged,
                                                       const InstallEnvironment& env);

// Signals, start and the wait for ready, running the installer from the
// descriptor `program` (its bytes); `installer_path` is its argv[0].
base::Result<InstallerHandoff> run_installer_handoff_from(
    int program, const std::filesystem::path& installer_path, const InstallEnvironment& env);

// Gives the installer its permission; consumes the record.
base::Status authorize_handoff(InstallerHandoff handoff);

// The start-up acknowledgment of a finished update.
base::Status acknowledge_update(const InstallEnvironment& env);

}  // namespace update_install
