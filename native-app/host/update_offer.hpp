// What the host takes of the updater: its published state and the user's
// update policy. The shell fills the report from the updater's publication;
// `NativeHost::set_update_status` turns it into the window's update offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// The updater's published state as the host takes it: the status kind, its
// version and percent, the status's own sentence (none for the statuses
// that have none) and whether the window should announce it. The shell
// fills it from the updater's publication.
struct UpdaterReport {
    enum class Kind : std::uint8_t {
        Idle,
        Disabled,
        Checking,
        Available,
        Downloading,
        Downloaded,
        Waiting,
        Restarting,
        UpToDate,
        Failed,
    };
    Kind kind = Kind::Idle;
    std::string version;
    std::uint8_t percent = 0;
    std::optional<std::string> sentence;
    bool announce = false;
};

enum class UpdatePolicy : std::uint8_t { Manual = 0, AskFirst = 1, Automatic = 2, Never = 3 };

}  // namespace host
