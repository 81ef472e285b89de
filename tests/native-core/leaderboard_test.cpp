// The standings reader against hand-built replies, and the fetch against a
// local HTTPS server.

#include "native-core/leaderboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "native-core/backend.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"

namespace {
namespace leaderboard_test {

using leaderboard::Board;
using leaderboard::StandingsMetric;
using nlohmann::ordered_json;
using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::Stall;

// The two refusals are kept apart throughout: this one is for text that is not JSON or has a field
// missing or of the wrong type, the other for well-formed fields whose values break a limit. The
// tests compare the whole sentence.
constexpr std::string_view kFormat = "Standings returned an unexpected format.";
constexpr std::string_view kMetadata = "Standings returned invalid metadata.";

// An entry that passes every check, which the tests then damage one field at a time.
// "profileHidden" is left out, so its default is tested too. The rank also goes into "puuid", so
// entry 2 has "p-2" and rows can be told apart.
ordered_json entry(std::uint32_t rank = 1) {
    return {{"rank", rank},
            {"puuid", "p-" + std::to_string(rank)},
            {"gameName", "Walker"},
            {"tagLine", "EUW"},
            {"region", "euw1"},
            {"validatedMinutes", 125.5},
            {"totalSteps", 9000},
            {"tftTier", "GOLD"},
            {"tftDivision", "II"},
            {"tftLP", 40},
            {"workoutStreak", 3},
            {"verified", true},
            {"top4Ratio", 0.5},
            {"top4Matches", 10},
            {"totalValidatedMatches", 20},
            {"companionSpecies", "Pengu"},
            {"companionContentId", "c-1"}};
}

// Ranks run from 1. "totalCount" stays at 4000 however many entries are listed, so the reader must
// not expect the two to agree. Starting from array() makes a board of no entries send [] and not
// null.
ordered_json board(std::size_t entries = 1, std::string_view type = "minutes") {
    ordered_json list = ordered_json::array();
    for (std::size_t i = 0; i < entries; ++i)
        list.push_back(entry(static_cast<std::uint32_t>(i + 1)));
    return {{"month", "2025-06"},
            {"type", type},
            {"lastUpdated", "2025-06-30T12:00:00Z"},
            {"totalCount", 4000},
            {"entries", list}};
}

base::Result<Board> parse(const ordered_json& value,
                          StandingsMetric requested = StandingsMetric::minutes) {
    // The value goes through its text form, so the tests exercise the parser on real JSON text.
    return leaderboard::parse_standings(value.dump(), requested);
}

std::string error_of(const base::Result<Board>& result) {
    // A success becomes a marker text that equals no error sentence. A reply accepted by mistake
    // thus fails the comparison, and error() is not called on a result that has none.
    return result ? "(accepted)" : result.error();
}

TEST(Standings, AWellFormedReplyReadsInFull) {
    auto value = board(1);
    // A key the reader does not know is ignored, even when it holds an object.
    value["entries"][0]["unknownKey"] = {{"nested", true}};
    const auto read = parse(value);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->month, "2025-06");
    EXPECT_EQ(read->type, StandingsMetric::minutes);
    EXPECT_EQ(read->total_count, 4000u);
    ASSERT_EQ(read->entries.size(), 1u);
    const auto& first = read->entries[0];
    EXPECT_EQ(first.rank, 1u);
    EXPECT_EQ(first.game_name, "Walker");
    EXPECT_EQ(first.tft_division, "II");
    EXPECT_EQ(first.top4_matches, 10u);
    EXPECT_FALSE(first.profile_hidden);  // absent reads as visible
    EXPECT_EQ(first.companion_species, "Pengu");

    // Steps are asked for with their own metric.
    EXPECT_TRUE(parse(board(0, "steps"), StandingsMetric::steps));
}

TEST(Standings, MonthRules) {
    // The year may be any four digits, "0000" included; the month must lie between 01 and 12.
    for (const char* good : {"0000-12", "2025-01", "9999-10"}) {
        auto value = board();
        value["month"] = good;
        EXPECT_TRUE(parse(value)) << good;
    }
    // These break one part each: the month's range, the length, the place of the hyphen, or a
    // character that is not a digit. The last has a trailing space, so the text is not trimmed
    // first.
    for (const char* bad : {"2025-00", "2025-13", "2025-1", "25-01-01", "abcd-01", "2025_01",
                            "2025-0a", "2025-01 "}) {
        auto value = board();
        value["month"] = bad;
        EXPECT_EQ(error_of(parse(value)), kMetadata) << bad;
    }
}

TEST(Standings, MetadataLimits) {
    // The metric answered must be the one asked for.
    EXPECT_EQ(error_of(parse(board(1, "minutes"), StandingsMetric::steps)), kMetadata);

    EXPECT_TRUE(parse(board(100)));
    EXPECT_TRUE(parse(board(0)));
    // One entry above the limit refuses the whole board; the list is not cut down to 100.
    EXPECT_EQ(error_of(parse(board(101))), kMetadata);

    auto updated = board();
    // Only the length of this text is limited. Its content is not read as a date, which is why 64
    // letters pass.
    updated["lastUpdated"] = std::string(64, 'x');
    EXPECT_TRUE(parse(updated));
    updated["lastUpdated"] = std::string(65, 'x');
    EXPECT_EQ(error_of(parse(updated)), kMetadata);
}

TEST(Standings, EntryLimits) {
    const std::string three_byte = "\xe2\x82\xac";  // one character, three bytes
    std::string name_258;
    // 86 characters of three bytes each make 258 bytes, above the limit of 256. The name is
    // refused although it has far fewer than 256 characters, so the limit counts bytes.
    for (int i = 0; i < 86; ++i) name_258 += three_byte;
    struct Case {
        const char* key;
        ordered_json value;
        bool accepted;
    };
    // Minutes and steps must not be negative, while "tftLP" and "top4Ratio" may be. Negative zero
    // passes because it compares equal to zero. A null "tftDivision" counts as none given.
    const Case cases[] = {
        {"rank", 0, false},
        {"validatedMinutes", -1, false},
        {"validatedMinutes", 0, true},
        {"validatedMinutes", -0.0, true},
        {"totalSteps", -0.5, false},
        {"tftLP", -30, true},
        {"top4Ratio", -2.5, true},
        {"gameName", std::string(256, 'g'), true},
        {"gameName", name_258, false},
        {"puuid", std::string(257, 'p'), false},
        {"tagLine", std::string(65, 't'), false},
        {"region", std::string(33, 'r'), false},
        {"tftTier", std::string(33, 't'), false},
        {"tftDivision", nullptr, true},
        {"tftDivision", "IV", true},
        {"tftDivision", std::string(17, 'd'), false},
        {"companionSpecies", std::string(128, 's'), true},
        {"companionSpecies", std::string(129, 's'), false},
        {"companionContentId", std::string(129, 'c'), false},
    };
    for (const auto& c : cases) {
        auto value = board(2);
        // The damage is done to the second entry, so a check that looked at the first alone would
        // not notice it. One bad entry refuses the whole board.
        value["entries"][1][c.key] = c.value;
        const auto read = parse(value);
        if (c.accepted) {
            // The message is built only when the expectation fails, so error() is called only on a
            // result that holds an error.
            EXPECT_TRUE(read) << c.key << " " << c.value.dump() << ": " << read.error();
        } else {
            EXPECT_EQ(error_of(read), kMetadata) << c.key << " " << c.value.dump();
        }
    }
    auto absent = board();
    absent["entries"][0].erase("tftDivision");
    EXPECT_TRUE(parse(absent));
}

// JSON has no way to write NaN or infinity, so such values cannot arrive through parse(). The test
// sets them on entries that were already read and calls the check directly. Its result is true
// when something is wrong, and an empty list passes.
TEST(Standings, CheckEntriesRefusesNonFiniteNumbers) {
    EXPECT_FALSE(leaderboard::check_entries({}));
    auto read = parse(board(1));
    ASSERT_TRUE(read);
    auto entries = read->entries;
    EXPECT_FALSE(leaderboard::check_entries(entries));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        entries[0].validated_minutes = bad;
        EXPECT_TRUE(leaderboard::check_entries(entries)) << bad;
        // Each field is put back to a good value before the other is damaged. Otherwise the next
        // expectation could pass because of the field tested before it.
        entries[0].validated_minutes = 1;
        entries[0].total_steps = bad;
        EXPECT_TRUE(leaderboard::check_entries(entries)) << bad;
        entries[0].total_steps = 1;
    }
}

TEST(Standings, FormatErrors) {
    // Builds the text of a good board with one field of its entry replaced, so that the field is
    // the sole reason for a refusal.
    const auto with_entry = [](const char* key, ordered_json value) {
        auto made = board();
        made["entries"][0][key] = std::move(value);
        return made.dump();
    };
    auto no_month = board();
    no_month.erase("month");
    auto null_hidden = board();
    // "profileHidden" may be absent, but null does not stand for absence here, unlike with
    // "tftDivision".
    null_hidden["entries"][0]["profileHidden"] = nullptr;
    auto null_required = board();
    null_required["entries"][0]["region"] = nullptr;
    // A metric that does not exist is a format error. A known metric that was not asked for is a
    // metadata error, as tested above.
    auto unknown_metric = board(1, "calories");
    // A rank must be written as an integer: 3.0 is refused although it is whole, and 4294967296.0
    // also lies one above the largest 32-bit value. A rank of -1 does not fit the unsigned type
    // and is a format error, while 0 fits and fails later as metadata. The last body is written by
    // hand because a JSON object built in code would not hold "rank" twice.
    const std::string bodies[] = {
        "",
        "{",
        "[]",
        board().dump() + " x",
        no_month.dump(),
        null_hidden.dump(),
        null_required.dump(),
        unknown_metric.dump(),
        with_entry("rank", 3.0),
        with_entry("rank", -1),
        with_entry("rank", 4294967296.0),
        with_entry("workoutStreak", 1.5),
        with_entry("verified", "yes"),
        // A rank given twice in one entry.
        R"({"month":"2025-06","type":"minutes","lastUpdated":"","totalCount":0,"entries":[)"
        R"({"rank":1,"rank":2,"puuid":"p","gameName":"g","tagLine":"t","region":"r",)"
        R"("validatedMinutes":1,"totalSteps":1,"tftTier":"x","tftLP":0,"workoutStreak":0,)"
        R"("verified":false,"top4Ratio":0}]})",
    };
    for (const auto& body : bodies) {
        EXPECT_EQ(error_of(leaderboard::parse_standings(body, StandingsMetric::minutes)), kFormat)
            << body.substr(0, 200);
    }
    // White space may surround the value.
    EXPECT_TRUE(
        leaderboard::parse_standings(" \n" + board().dump() + "\r\n\t", StandingsMetric::minutes));
}

TEST(Standings, HiddenProfilesAreMasked) {
    auto value = board(2);
    value["entries"][0]["profileHidden"] = true;
    // An explicit false must act like the absent key, so the second entry keeps its name and
    // companion.
    value["entries"][1]["profileHidden"] = false;
    const auto read = parse(value);
    ASSERT_TRUE(read) << read.error();
    const auto& hidden = read->entries[0];
    // Masking happens while reading, so callers do not receive the real name. What identifies the
    // player to others is replaced or emptied: name, tag line and both companion fields.
    EXPECT_EQ(hidden.game_name, "Hidden player");
    EXPECT_EQ(hidden.tag_line, "");
    EXPECT_FALSE(hidden.companion_species);
    EXPECT_FALSE(hidden.companion_content_id);
    // The row keeps its "puuid" and its place in the standings, so it can still be ranked and told
    // apart from other hidden rows.
    EXPECT_EQ(hidden.puuid, "p-1");
    EXPECT_EQ(hidden.rank, 1u);
    EXPECT_EQ(hidden.region, "euw1");
    EXPECT_EQ(hidden.tft_tier, "GOLD");
    EXPECT_EQ(hidden.tft_division, "II");
    const auto& shown = read->entries[1];
    EXPECT_EQ(shown.game_name, "Walker");
    EXPECT_EQ(shown.companion_species, "Pengu");
}

// ---- Fetching --------------------------------------------------------------

class StandingsFetch : public ::testing::Test {
  protected:
    // Googletest builds a new fixture for each test, so each has its own server and starts with no
    // handlers and no recorded requests.
    HttpServer server{HttpServer::Scheme::https};

    std::shared_ptr<https::Client> client(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const https::ClientSettings settings = test_support::api_client_settings(server, timeout);
        auto built = https::Client::build(settings);
        // A failed build is recorded but does not stop the test; the empty pointer is still
        // returned.
        EXPECT_TRUE(built);
        return built;
    }
    static HttpResponse reply(std::string body, std::string content_type = "application/json") {
        // The status is left at the response's default. Tests that need another one, such as 503,
        // set it on the result.
        HttpResponse response;
        response.headers = {{"Content-Type", std::move(content_type)}};
        response.body = std::move(body);
        return response;
    }
    void answer(HttpResponse response) {
        // The handler holds its own copy of the response and hands out a copy for each request, so
        // the caller's object may go away. Calling answer() again puts a new response in place of
        // the old one, which lets one test go through many replies.
        server.handle("GET", "/fitness/leaderboard/global",
                      [response](const auto&) { return response; });
    }
    base::Result<Board> fetch(StandingsMetric metric = StandingsMetric::minutes,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The client is a temporary that lives until the end of this statement, so the raw pointer
        // stays valid for the whole fetch.
        return leaderboard::fetch_standings(client(timeout).get(), metric, https::Cancellation{});
    }
    // A valid board padded with white space to exactly `size` bytes.
    static std::string padded(std::size_t size) {
        std::string body = board().dump();
        // `size` must not be below the length of the board's text, because the unsigned
        // subtraction would wrap around to a huge count. The reader allows white space after the
        // value, so the padding changes nothing but the size.
        body.append(size - body.size(), ' ');
        return body;
    }
};

TEST_F(StandingsFetch, AsksWithoutCredentialAndReadsTheBoard) {
    // A parameter after the media type is accepted.
    answer(reply(board(3, "steps").dump(), "application/json; charset=utf-8"));
    const auto read = fetch(StandingsMetric::steps);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->entries.size(), 3u);

    const auto request = server.wait_for_requests(1)[0];
    // The limit asked for equals the largest number of entries that the reader accepts.
    EXPECT_EQ(request.target, "/fitness/leaderboard/global?type=steps&limit=100");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // The headers are checked against a list of permitted names, so a credential or cookie under
    // whatever name would fail the test.
    for (const auto& [name, value] : request.headers)
        EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
}

TEST_F(StandingsFetch, Sentences) {
    // A missing client is reported as an error of its own and is not dereferenced.
    EXPECT_EQ(leaderboard::fetch_standings(nullptr, StandingsMetric::minutes, {}).error(),
              "Could not initialize standings connection.");

    // The reply is typed as JSON, so the sentence can come only from the status.
    HttpResponse unavailable = reply("{}");
    unavailable.status = 503;
    answer(unavailable);
    EXPECT_EQ(error_of(fetch()), "Standings returned HTTP 503.");

    // The bodies are good boards, so the type alone decides. It must match "application/json" in
    // lower case, and related JSON types do not count.
    for (const char* type : {"Application/JSON", "text/json", "application/problem+json"}) {
        answer(reply(board().dump(), type));
        EXPECT_EQ(error_of(fetch()), "Standings did not return JSON.") << type;
    }
    HttpResponse untyped = reply(board().dump());
    untyped.headers.clear();
    answer(untyped);
    EXPECT_EQ(error_of(fetch()), "Standings did not return JSON.");

    answer(reply(padded(524'288)));  // exactly the limit
    EXPECT_TRUE(fetch());
    // The text would parse if it were read, so one byte above 524288, which is 512 * 1024, is the
    // only reason to refuse it.
    answer(reply(padded(524'289)));
    EXPECT_EQ(error_of(fetch()), "Standings exceeded the size limit.");

    answer(reply("not json"));
    EXPECT_EQ(error_of(fetch()), kFormat);

    Stall during;
    HttpResponse partial = reply(board().dump());
    partial.stall_in_body = during;
    // The headers and 5 bytes of the body arrive and then nothing more. The timeout falls in the
    // middle of the body and is reported as a failed read. 400 ms replaces the default of 10
    // seconds to keep the wait short.
    partial.stall_after_body_bytes = 5;
    answer(partial);
    EXPECT_EQ(error_of(fetch(StandingsMetric::minutes, std::chrono::milliseconds(400))),
              "Could not read standings.");
    // Released only after the fetch has given up; an earlier release would let the body finish and
    // the fetch succeed.
    during.release();

    Stall before;
    HttpResponse stalled = reply(board().dump());
    // The same timeout with no headers received counts as having no connection, hence the other
    // sentence.
    stalled.stall_before_headers = before;
    answer(stalled);
    EXPECT_EQ(error_of(fetch(StandingsMetric::minutes, std::chrono::milliseconds(400))),
              "Standings unavailable. Check your connection and retry.");
    before.release();

    // This comes last because every case above needs the running server. The new client still gets
    // its settings from it, but finds nobody listening.
    server.stop();
    EXPECT_EQ(error_of(fetch()), "Standings unavailable. Check your connection and retry.");
}

}  // namespace leaderboard_test
}  // namespace
