// The public monthly standings of the service: one metric's board, fetched
// without a credential and read into a checked `Board` of at most 100
// ranked entries. Every reply is distrusted: status 200, a JSON media type
// and at most 524288 bytes, then the month, metric, entry count and every
// entry's fields must lie within fixed limits. Players who hide their
// profile are masked before the board leaves this module.
//
// The host's standings load is the only caller, through
// `services::fetch_standings`, which first checks that the service may be
// reached at all.
//
// Threads: any. Parsing and checking are pure. `fetch_standings` blocks on
// the network: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/https/client.hpp"

namespace leaderboard {

enum class StandingsMetric : std::uint8_t {
    minutes = 0,  // validated minutes
    steps = 1,
};

struct Entry {
    std::uint32_t rank = 0;
    std::string puuid;
    std::string game_name;
    std::string tag_line;
    std::string region;
    double validated_minutes = 0;
    double total_steps = 0;
    std::string tft_tier;
    std::optional<std::string> tft_division;
    double tft_lp = 0;
    std::uint32_t workout_streak = 0;
    bool verified = false;
    double top4_ratio = 0;
    std::optional<std::uint32_t> top4_matches;
    std::optional<std::uint32_t> total_validated_matches;
    bool profile_hidden = false;
    std::optional<std::string> companion_species;
    std::optional<std::string> companion_content_id;

    bool operator==(const Entry&) const = default;
};

struct Board {
    std::string month;  // "YYYY-MM"
    StandingsMetric type = StandingsMetric::minutes;
    std::string last_updated;  // as sent, not interpreted
    std::uint32_t total_count = 0;
    std::vector<Entry> entries;  // in the order received

    bool operator==(const Board&) const = default;
};

// Limits of a reply.
inline constexpr std::size_t kBodyLimit = 524'288;
inline constexpr std::size_t kMaxEntries = 100;

// Failure texts.
inline constexpr std::string_view kNoClient = "Could not initialize standings connection.";
inline constexpr std::string_view kUnavailable =
    "Standings unavailable. Check your connection and retry.";
inline constexpr std::string_view kNotJson = "Standings did not return JSON.";
inline constexpr std::string_view kTooLarge = "Standings exceeded the size limit.";
inline constexpr std::string_view kReadFailed = "Could not read standings.";
inline constexpr std::string_view kUnexpectedFormat = "Standings returned an unexpected format.";
inline constexpr std::string_view kInvalidMetadata = "Standings returned invalid metadata.";

// The text that names the metric on the wire: "minutes" or "steps".
std::string_view metric_text(StandingsMetric metric);
// The metric a wire text names, if any.
std::optional<StandingsMetric> parse_metric(std::string_view text);

// The JSON forms: objects only, unknown keys skipped, a key given twice
// refused.
strict_json::Enum<StandingsMetric> json_enum(strict_json::Tag<StandingsMetric>);
strict_json::Record<Entry> json_record(strict_json::Tag<Entry>);
strict_json::Record<Board> json_record(strict_json::Tag<Board>);

// Reads, checks and masks one reply body for the requested metric.
base::Result<Board> parse_standings(std::string_view body, StandingsMetric requested);

// True as soon as one entry breaks one of its limits; false for none.
bool check_entries(std::span<const Entry> entries);

// One GET of the metric's standings on `client` (no credential), the reply
// checks, then `parse_standings`. Blocking.
base::Result<Board> fetch_standings(const https::Client* client, StandingsMetric metric,
                                    const https::Cancellation& cancel);
// The same on the shared service API client.
base::Result<Board> fetch_standings(StandingsMetric metric, const https::Cancellation& cancel);

}  // namespace leaderboard
