// The standings reply: the request, the reply checks, the reader and the
// masking of hidden profiles.

#include "native-core/leaderboard.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "native-core/backend.hpp"

namespace leaderboard {

namespace {

constexpr strict_json::RecordRules kObjectsOnly{.unknown_keys = strict_json::UnknownKeys::skip,
                                                .array_form = strict_json::ArrayForm::refused};
// Deepest nesting the JSON reader is told to accept in a reply.
constexpr std::size_t kMaxDepth = 64;

constexpr std::string_view kHiddenName = "Hidden player";

// A plain range test, independent of locale and well defined for negative `char` values too.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM" with a month from 01 to 12 (any year, 0000 included); the
// length is checked by the caller before the metric.
bool month_shape_ok(std::string_view month) {
    // Indexes up to 6 are read unchecked, so the text must have at least 7 characters.
    if (month[4] != '-')
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!is_digit(month[i]))
            return false;
    }
    if (!is_digit(month[5]) || !is_digit(month[6]))
        return false;
    // Two digits can give 0 to 99, hence the range test: "07" gives 7 and passes, "00" and "13" do
    // not.
    const int number = (month[5] - '0') * 10 + (month[6] - '0');
    return number >= 1 && number <= 12;
}

// An absent text passes; a present one is measured in bytes, not characters.
bool within(const std::optional<std::string>& text, std::size_t limit) {
    return !text || text->size() <= limit;
}

bool finite_non_negative(double value) {
    // NaN compares false with everything, so `!(value < 0)` alone would let it through; isfinite
    // is what refuses NaN and the infinities.
    return std::isfinite(value) && !(value < 0);
}

// The limits are inclusive: a `game_name` of 256 bytes passes, one of 257 does not. Ranks count
// from 1, so 0 is refused.
bool entry_out_of_limits(const Entry& entry) {
    return entry.rank == 0 || entry.puuid.size() > 256 || entry.game_name.size() > 256 ||
           entry.tag_line.size() > 64 || entry.region.size() > 32 || entry.tft_tier.size() > 32 ||
           !within(entry.companion_species, 128) || !within(entry.companion_content_id, 128) ||
           !within(entry.tft_division, 16) || !finite_non_negative(entry.validated_minutes) ||
           !finite_non_negative(entry.total_steps);
}

// Overwrites what names the player and resets the companion fields to absent. Rank and figures
// stay, so a hidden player still holds a place on the board.
void mask_hidden(Entry& entry) {
    if (!entry.profile_hidden)
        return;
    entry.game_name = std::string(kHiddenName);
    entry.tag_line.clear();
    entry.companion_species.reset();
    entry.companion_content_id.reset();
}

}  // namespace

std::string_view metric_text(StandingsMetric metric) {
    return metric == StandingsMetric::steps ? "steps" : "minutes";
}

// The exact inverse of metric_text; the comparison is case-sensitive, so "Steps" names no metric.
std::optional<StandingsMetric> parse_metric(std::string_view text) {
    if (text == "minutes")
        return StandingsMetric::minutes;
    if (text == "steps")
        return StandingsMetric::steps;
    return std::nullopt;
}

// These texts must stay equal to those of metric_text: the request is written with one and the
// reply's `type` is read with the other, then the two metrics are compared. The unnamed tag
// argument only selects the overload.
strict_json::Enum<StandingsMetric> json_enum(strict_json::Tag<StandingsMetric>) {
    return {{StandingsMetric::minutes, "minutes"}, {StandingsMetric::steps, "steps"}};
}

strict_json::Record<Entry> json_record(strict_json::Tag<Entry>) {
    using strict_json::Presence;
    // `profileHidden` is the one field marked optional; its default in `Entry` is false, which
    // mask_hidden treats as a visible profile.
    return strict_json::Record<Entry>("Entry", kObjectsOnly)
        .field("rank", &Entry::rank)
        .field("puuid", &Entry::puuid)
        .field("gameName", &Entry::game_name)
        .field("tagLine", &Entry::tag_line)
        .field("region", &Entry::region)
        .field("validatedMinutes", &Entry::validated_minutes)
        .field("totalSteps", &Entry::total_steps)
        .field("tftTier", &Entry::tft_tier)
        .field("tftDivision", &Entry::tft_division)
        .field("tftLP", &Entry::tft_lp)
        .field("workoutStreak", &Entry::workout_streak)
        .field("verified", &Entry::verified)
        .field("top4Ratio", &Entry::top4_ratio)
        .field("top4Matches", &Entry::top4_matches)
        .field("totalValidatedMatches", &Entry::total_validated_matches)
        .field("profileHidden", &Entry::profile_hidden, Presence::optional)
        .field("companionSpecies", &Entry::companion_species)
        .field("companionContentId", &Entry::companion_content_id);
}

strict_json::Record<Board> json_record(strict_json::Tag<Board>) {
    return strict_json::Record<Board>("Board", kObjectsOnly)
        .field("month", &Board::month)
        .field("type", &Board::type)
        .field("lastUpdated", &Board::last_updated)
        .field("totalCount", &Board::total_count)
        .field("entries", &Board::entries);
}

// The result reads as "something is wrong", so the caller negates it. The limits are tested entry
// by entry, stopping at the first breach.
bool check_entries(std::span<const Entry> entries) {
    for (const Entry& entry : entries) {
        if (entry_out_of_limits(entry))
            return true;
    }
    return false;
}

base::Result<Board> parse_standings(std::string_view body, StandingsMetric requested) {
    // A body over the limit is refused before it is parsed: nothing that
    // large is read, whatever it holds.
    if (body.size() > kBodyLimit)
        return base::fail(std::string(kInvalidMetadata));
    auto read = strict_json::read<Board>(body, {.max_bytes = kBodyLimit, .max_depth = kMaxDepth});
    if (!read)
        return base::fail(std::string(kUnexpectedFormat));
    Board board = std::move(*read);
    // The order matters. The length test guards the fixed indexes in month_shape_ok, and the entry
    // count is tested before the entries are walked, so at most 100 are examined. Comparing `type`
    // with the requested metric keeps a minutes board from being shown as steps.
    const bool metadata_ok = board.month.size() == 7 && board.type == requested &&
                             month_shape_ok(board.month) && board.entries.size() <= kMaxEntries &&
                             board.last_updated.size() <= 64 && !check_entries(board.entries);
    if (!metadata_ok)
        return base::fail(std::string(kInvalidMetadata));
    // Masking comes after the checks, so the limits apply to the names as received and a hidden
    // profile with an oversized name still fails the whole board.
    for (Entry& entry : board.entries) mask_hidden(entry);
    return board;
}

base::Result<Board> fetch_standings(const https::Client* client, StandingsMetric metric,
                                    const https::Cancellation& cancel) {
    if (client == nullptr)
        return base::fail(std::string(kNoClient));
    https::Request request;
    request.method = https::Method::Get;
    // The limit in the query equals kMaxEntries; change them together, since a reply with more
    // entries than kMaxEntries is refused whole, not shortened.
    request.url = client->origin() +
                  "/fitness/leaderboard/global?type=" + std::string(metric_text(metric)) +
                  "&limit=100";
    request.headers.push_back({"Accept", "application/json"});

    // Judges a reply by its head alone. The same two conditions are tested again after the
    // exchange, where each gets its own failure text.
    const auto wanted = [](const https::ReplyHead& head) {
        return head.status == 200 && backend::is_json_content_type(head.first("Content-Type"));
    };
    https::Exchange exchange = client->perform(request, wanted, kBodyLimit, cancel);
    // The tests run from the most general cause to the most specific. A 503 with an HTML page is
    // therefore reported as "Standings returned HTTP 503.", not as a reply that is not JSON.
    if (exchange.failure)
        return base::fail(std::string(kUnavailable));
    if (exchange.head.status != 200)
        return base::fail("Standings returned HTTP " + std::to_string(exchange.head.status) + ".");
    if (!backend::is_json_content_type(exchange.head.first("Content-Type")))
        return base::fail(std::string(kNotJson));
    // Only a body that arrived complete goes on to the parser; a partial one is reported as a read
    // failure, not as an unexpected format.
    switch (exchange.body_end) {
        case https::BodyEnd::Complete:
            break;
        case https::BodyEnd::TooLarge:
            return base::fail(std::string(kTooLarge));
        default:
            return base::fail(std::string(kReadFailed));
    }
    return parse_standings(exchange.body, metric);
}

base::Result<Board> fetch_standings(StandingsMetric metric, const https::Cancellation& cancel) {
    // A null shared client is not tested here, as the overload above turns it into kNoClient. The
    // call blocks, so the pointer is used only within this expression.
    return fetch_standings(backend::shared_api_client().get(), metric, cancel);
}

}  // namespace leaderboard
