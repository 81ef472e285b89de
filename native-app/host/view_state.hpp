// The parts of the host's view state that the small views of the main
// window read: the running session and its clock anchor, the update offer
// and the devices a Bluetooth scan found. Plain data, copied and compared
// whole; no Qt here, so the host and its tests build without the UI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"

namespace host {

// An elapsed time: whole seconds and the nanoseconds below the next one
// (always below 1,000,000,000).
struct ElapsedTime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const ElapsedTime&, const ElapsedTime&) = default;
};

// What the window's session clock counts from: the session had lasted
// `elapsed_at_anchor` at the monotonic instant `anchor`.
struct SessionClockAnchor {
    ElapsedTime elapsed_at_anchor;
    base::MonoTime anchor{};

    friend bool operator==(const SessionClockAnchor&, const SessionClockAnchor&) = default;
};

// The game session being tracked now.
struct CurrentSessionView {
    std::uint64_t elapsed_secs = 0;  // as the tracker last reported them
    std::uint8_t tracker_flag = 0;   // 1: the tracker started it for the foreground game
    std::uint64_t started_at_ms = 0;
    std::optional<std::string> detail;  // the upload id; the stop control sends it back
    std::string session_key;            // the tracked application
    std::string title;
    std::string started_text;  // local "YYYY-MM-DD HH:MM" of the start
    std::optional<SessionClockAnchor> clock;

    friend bool operator==(const CurrentSessionView&, const CurrentSessionView&) = default;
};

// The update offer shown in the window; the alternative's index is the
// offer's kind (0 available, 1 downloading, 2 ready, 3 waiting).
struct UpdateAvailable {
    std::string version;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct UpdateDownloading {
    std::string version;
    std::uint8_t progress = 0;  // percent; the updater may report more than 100
    friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
    std::string version;
    bool automatic = false;  // the update policy installs by itself
    friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateWaiting {
    std::string version;
    bool automatic = false;
    friend bool operator==(const UpdateWaiting&, const UpdateWaiting&) = default;
};
using UpdateStatusView =
    std::variant<UpdateAvailable, UpdateDownloading, UpdateReady, UpdateWaiting>;

// A device state of the heart-rate and walking-pad cards.
enum class DeviceStatus : std::uint8_t {
    Idle = 0,
    Scanning = 1,
    Connecting = 2,
    Waiting = 3,
    Live = 4,
    Stale = 5,
    Reconnecting = 6,
    Disconnected = 7,
    Error = 8,
};

// A device found by a scan: the id the host connects by and the name it
// advertised, if any.
struct DeviceRow {
    std::string id;
    std::optional<std::string> name;

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

}  // namespace host
