// The update policy and the update status kinds, shared by the updater (in
// the shell) and the host below it, and what the host takes of the updater:
// its published state. The shell fills the report from the updater's
// publication; `NativeHost::set_update_status` turns it into the window's
// update offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// The update policy the user chose. The updater keeps it and saves it by
// its text ("manual", "ask_first", "automatic", "never"); the numbers are
// the tray's policy commands (app_commands.hpp).
enum class UpdatePolicy : std::uint8_t { Manual = 0, AskFirst = 1, Automatic = 2, Never = 3 };

// What the updater is doing: the status it publishes, and the kind of the
// report the host takes from it. The updater's state machine (its
// transitions and who performs them) is drawn in updates/updater.hpp.
enum class UpdateStatusKind : std::uint8_t {
    Disabled,  // no configuration: nothing runs in this process
    Idle,
    Checking,
    Available,
    Downloading,
    Downloaded,
    Waiting,
    Restarting,
    UpToDate,
    Failed,
};

// The updater's published state as the host takes it: the status kind, its
// version and percent, the status's own sentence (none for the statuses
// that have none) and whether the window should announce it. The shell
// fills it from the updater's publication.
struct UpdaterReport {
    using Kind = UpdateStatusKind;
    Kind kind = Kind::Idle;
    std::string version;
    std::uint8_t percent = 0;
    std::optional<std::string> sentence;
    bool announce = false;
};

}  // namespace host
