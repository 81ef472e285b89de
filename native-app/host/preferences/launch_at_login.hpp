// Launch at login for the installed identity: the registration that starts
// the program when the user signs in (the Run value and its approval value
// beside it, platform/startup_registry.hpp), the switch's reading of it, and
// the first-run default that registers the program once.
//
// Start-up builds the `LaunchAtLogin` context once (`read_startup_initialized`)
// and hands it to the host; the worker runs `sync_on_startup` and
// `read_state` in its start-up step and `set_from_command` for the window's
// switch. Each of the three locks the context's mutex for the whole registry
// exchange and records one "startup.preference" operation.
//
// Blocking (registry files and the settings row): the worker runs all of
// this on the blocking pool. Lock: the context's mutex only, a leaf; the
// local store's own lock is taken under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/preferences/platform/startup_registry.hpp"
#include "native-app/host/startup_record.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/services/services.hpp"

namespace local_store {
class LocalStore;
}

namespace launch_at_login {

inline constexpr std::string_view kNoExecutable =
    "Could not locate the executable for start at login.";
inline constexpr std::string_view kPathNotRegistrable =
    "The executable path cannot be registered for start at login.";
inline constexpr std::string_view kPathNotAbsolute =
    "Start at login requires an absolute executable path.";
inline constexpr std::string_view kSettingUnreadable =
    "Could not read the desktop's autostart setting for start at login.";
inline constexpr std::string_view kRegistrationUnreadable =
    "Could not read the desktop's autostart entry for start at login.";
inline constexpr std::string_view kApprovalUnsupported =
    "The enabled state of the desktop's autostart entry is unsupported.";
inline constexpr std::string_view kSettingNotChanged =
    "Could not change the desktop's autostart entry for start at login.";
inline constexpr std::string_view kCommandTooLong =
    "The start-at-login command is too long for the desktop's autostart entry.";
inline constexpr std::string_view kNotApplied = "The OS did not apply the start-at-login setting.";
inline constexpr std::string_view kInitializedNotSaved =
    "Could not save startup settings; start at login was not changed.";
inline constexpr std::string_view kUnavailable = "Native startup settings are unavailable.";

// The largest value read, in bytes.
inline constexpr std::size_t kMaxValueBytes = 16384;
inline constexpr std::size_t kApprovalBytes = 12;
// The value name in both keys.
inline constexpr std::string_view kValueName = "Walkora";

// What the context's mutex guards.
struct StartupSettings {
    // The error met reading `startup_initialized` at start-up; while it is
    // set, every operation fails with it.
    std::optional<std::string> settings_error;
    std::shared_ptr<local_store::LocalStore> store;
    // True once the first-run default was handled; never goes back.
    bool startup_initialized = false;
};

// Shared by start-up and the host for the life of the process.
class LaunchAtLogin {
  public:
    LaunchAtLogin(std::string command, std::shared_ptr<platform::StartupRegistry> registry,
                  StartupSettings settings)
        : command(std::move(command)),
          registry(std::move(registry)),
          settings(std::move(settings)) {}

    // The Run value this executable registers, built once at start-up.
    const std::string command;
    const std::shared_ptr<platform::StartupRegistry> registry;
    base::Guarded<StartupSettings> settings;
};

// `"<path>" --installed-identity --autostart` for the running program.
base::Result<std::string> locate_executable();
// The same for `executable`: refused when it is not UTF-8, holds a NUL or a
// double quote, or is not absolute.
base::Result<std::string> startup_command(const std::filesystem::path& executable);

// Reads the `startup_initialized` row (a failure is kept in the context)
// and builds the context for the running program and the user's autostart
// entry; fails only when the program's command cannot be built.
base::Result<StartupRecord> read_startup_initialized(
    const std::shared_ptr<local_store::LocalStore>& store);
// The same for a given command and registry.
StartupRecord make_context(std::string command, std::shared_ptr<local_store::LocalStore> store,
                           std::shared_ptr<platform::StartupRegistry> registry);

// Whether `command` is registered and approved.
base::Result<bool> read_registration(platform::StartupRegistry& registry, std::string_view command);
// Enables (Run value, then the approval value) or disables (the Run value
// is deleted; the approval value is left as it is).
base::Status write_registration(platform::StartupRegistry& registry, std::string_view command,
                                bool enabled);
// 12 bytes starting with 2 or 6: enabled; with 3 or 7: disabled.
base::Result<bool> decode_approval(std::span<const std::uint8_t> bytes);
base::Status mark_initialized(local_store::LocalStore& store);

// Under the context's lock.
base::Result<bool> set_enabled(StartupSettings& settings, const LaunchAtLogin& context,
                               bool enabled);
base::Status apply_first_run_default(StartupSettings& settings, const LaunchAtLogin& context,
                                     bool register_by_default);

// The three operations of the host, each timed as "startup.preference".
// The services handle of the worker is not needed: the context holds the
// store it writes.
base::Status sync_on_startup(const StartupRecord& context, const services::Handle& services,
                             bool register_by_default);
base::Result<bool> read_state(const StartupRecord& context);
base::Result<bool> set_from_command(const StartupRecord& context, bool enabled);

}  // namespace launch_at_login
