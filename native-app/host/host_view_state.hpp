// What the window shows of the background host: the status texts, the
// sections of the home screen and the week. The host keeps one copy with
// English texts; every copy handed to the window is localized first
// (`localization::localize_snapshot_texts`). Plain data, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "calendar.hpp"

namespace host {

// One finished local playtime session.
struct PlaytimeRow {
    std::string title;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t tracked_seconds = 0;

    friend bool operator==(const PlaytimeRow&, const PlaytimeRow&) = default;
};

// The local playtime section: a message in place of rows, or the rows.
struct PlaytimeSection {
    std::optional<std::string> message;  // shown instead of the rows when present
    std::vector<PlaytimeRow> rows;

    friend bool operator==(const PlaytimeSection&, const PlaytimeSection&) = default;
};

// The session being tracked now.
struct RunningSession {
    std::string title;
    std::uint64_t start_ms = 0;
    std::uint64_t tracked_seconds = 0;

    friend bool operator==(const RunningSession&, const RunningSession&) = default;
};

// One validated workout of an accepted page.
struct WorkoutRow {
    std::string title;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    friend bool operator==(const WorkoutRow&, const WorkoutRow&) = default;
};

// The validated-workouts section.
struct WorkoutsMessage {  // signed out, loading, offline, failed
    std::string text;
    friend bool operator==(const WorkoutsMessage&, const WorkoutsMessage&) = default;
};
struct WorkoutsEmpty {  // known, none: "No validated workouts yet." and the like
    std::string text;
    friend bool operator==(const WorkoutsEmpty&, const WorkoutsEmpty&) = default;
};
struct WorkoutsRows {
    std::vector<WorkoutRow> rows;
    std::optional<std::string> older_cursor;  // more rows to load
    friend bool operator==(const WorkoutsRows&, const WorkoutsRows&) = default;
};
using WorkoutsSection = std::variant<WorkoutsMessage, WorkoutsEmpty, WorkoutsRows>;

// The public standings.
struct StandingsRow {
    std::string region_name;
    std::uint64_t rank = 0;
    bool own = false;  // the user's own row

    friend bool operator==(const StandingsRow&, const StandingsRow&) = default;
};
struct StandingsMessage {
    std::string text;
    friend bool operator==(const StandingsMessage&, const StandingsMessage&) = default;
};
struct StandingsLoaded {
    std::string update_line;  // "Updated …"
    std::vector<StandingsRow> rows;
    std::optional<std::string> current_rank_line;
    friend bool operator==(const StandingsLoaded&, const StandingsLoaded&) = default;
};
using StandingsSection = std::variant<StandingsMessage, StandingsLoaded>;

// Game recognition: a plain status message, or the detailed status.
struct RecognitionMessage {
    std::string text;
    friend bool operator==(const RecognitionMessage&, const RecognitionMessage&) = default;
};
struct RecognitionDetail {
    std::optional<std::string> message;
    std::optional<std::string> failure_detail;
    friend bool operator==(const RecognitionDetail&, const RecognitionDetail&) = default;
};
using RecognitionStatus = std::variant<RecognitionMessage, RecognitionDetail>;

struct TrackingControl {
    std::optional<std::string> message;
    friend bool operator==(const TrackingControl&, const TrackingControl&) = default;
};

struct HostViewState {
    std::uint8_t language = 0;  // 0 English, 1 Portuguese (Brazil), 2 Vietnamese
    std::string connection_status;
    std::optional<std::string> global_notice;
    PlaytimeSection playtime;
    std::optional<RunningSession> running_session;
    WorkoutsSection workouts = WorkoutsMessage{};
    StandingsSection standings = StandingsMessage{};
    RecognitionStatus recognition = RecognitionMessage{};
    std::optional<std::string> sign_in_message;
    std::optional<TrackingControl> tracking_control;
    std::vector<calendar::DayBucket> week;

    friend bool operator==(const HostViewState&, const HostViewState&) = default;
};

}  // namespace host
