/*
 * Checks the functions that turn stored sessions, workouts, standings, discovered apps and tracker
 * reports into the rows and texts of the host view, and those that later update a view in place.
 * Small builders supply records with fixed values, and a fixed time zone and fake clock keep the
 * expected dates and times the same on any machine. The in-place tests fill a state first, apply
 * one change, and then check what was replaced as well as what had to survive. Many cases sit on a
 * boundary, such as a total near 2^64 or a cooldown that ends exactly now.
 */
#include "native-app/host/overview/rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace rows_test {

using namespace std::chrono_literals;

// UTC+7 all year: the rows' local times are fixed whatever the machine's zone.
const date::time_zone* ho_chi_minh() {
    const date::time_zone* zone = calendar::find_zone("Asia/Ho_Chi_Minh");
    // The expectation does not stop the test, so a missing zone is reported here and the null
    // pointer is still returned to the caller.
    EXPECT_NE(zone, nullptr);
    return zone;
}

// The two instants lie 5,700,000 ms apart, which is the 95 minutes between the two local times.
constexpr std::uint64_t k0905 = 1678500300000;  // 2023-03-11 09:05 in Ho Chi Minh City
constexpr std::uint64_t k1040 = 1678506000000;  // 10:40 the same day

local_store::SessionRecord session(std::optional<std::string> id, std::optional<std::string> title,
                                   std::uint64_t start, std::uint64_t end) {
    local_store::SessionRecord record;
    record.app_name = "x";
    record.upload_id = std::move(id);
    record.title = std::move(title);
    record.started_at_ms = start;
    record.ended_at_ms = end;
    // Fixed at 42 whatever start and end are given, so a row that shows 42 took the recorded time
    // and did not subtract the two instants.
    record.elapsed_secs = 42;
    record.end_reason = local_store::EndReason::Switched;
    return record;
}

TEST(HostRows, PlaytimeRowsKeyTitleAndLocalTimes) {
    // The first record has neither upload id nor title, so its key is built from the app name and
    // the start, "x:1000", and its title falls back to the app name. The second has both, and they
    // are used as they stand.
    const std::vector<host::PlaytimeRow> rows =
        host::playtime_rows({session(std::nullopt, std::nullopt, 1000, 2000),
                             session("upload-7", "Quest", k0905, k1040)},
                            ho_chi_minh());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "x:1000");
    EXPECT_EQ(rows[0].title, "x");
    EXPECT_EQ(rows[1].key, "upload-7");
    EXPECT_EQ(rows[1].title, "Quest");
    // The literal is split because a hex escape takes in every hex digit that follows: written as
    // one string, the 10 of the end time would become part of the last escape.
    EXPECT_EQ(rows[1].time_range,
              "09:05\xE2\x80\x93"
              "10:40");  // en dash, no blanks
    EXPECT_EQ(rows[1].date, "2023-03-11");
    EXPECT_EQ(rows[1].app_key, "x");
    EXPECT_EQ(rows[1].elapsed_secs, 42u);
    EXPECT_EQ(rows[1].end_reason, 4);
    EXPECT_FALSE(rows[1].icon);
    // An instant beyond what the calendar shows is a dash, not a crash.
    EXPECT_EQ(host::playtime_row(session("u", "t", UINT64_MAX, UINT64_MAX), nullptr).time_range,
              "\xE2\x80\x94\xE2\x80\x93\xE2\x80\x94");
}

TEST(HostRows, WorkoutRowsTakeTheSameLocalTexts) {
    transport::Workout workout{"w-1", "walk", k0905, k1040, 95.5, 30.25, 3, 1};
    const host::WorkoutRow row = host::validated_workout_row(workout, ho_chi_minh());
    EXPECT_EQ(row.id, "w-1");
    EXPECT_EQ(row.date, "2023-03-11");
    EXPECT_EQ(row.time_range,
              "09:05\xE2\x80\x93"
              "10:40");
    EXPECT_EQ(row.workout_type, "walk");
    EXPECT_EQ(row.duration_minutes, 95.5);
    EXPECT_EQ(row.overlap_minutes, 30.25);
    EXPECT_EQ(row.matches, 3u);
}

TEST(HostRows, RegionNamesMatchTheWholeCodeExactly) {
    // The last three cases are codes without a match: another letter case, a shortened code and
    // the empty string. They come back unchanged, so an unknown region still shows its code.
    const std::pair<const char*, const char*> cases[] = {
        {"euw1", "Europe West"},
        {"tr1", "T\xC3\xBCrkiye"},
        {"ph2", "Philippines"},
        {"EUW1", "EUW1"},
        {"na", "na"},
        {"", ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(host::region_display_name(code), name) << code;
}

// Tag line, division and region are left at their defaults, so a test that needs them sets them
// itself and the plain entry covers the texts without them.
leaderboard::Entry entry(std::uint32_t rank, std::string puuid, double steps = 0) {
    leaderboard::Entry e;
    e.rank = rank;
    e.puuid = std::move(puuid);
    e.game_name = "Ann";
    e.tft_tier = "GOLD";
    e.total_steps = steps;
    e.workout_streak = 4;
    return e;
}

TEST(HostRows, StandingsRowTexts) {
    leaderboard::Entry plain = entry(1, "p1");
    const host::StandingsRow first = host::standings_row(plain, std::nullopt);
    EXPECT_EQ(first.display_name, "Ann");
    EXPECT_EQ(first.tier_text, "GOLD");
    EXPECT_EQ(first.workout_streak, 4u);
    EXPECT_FALSE(first.is_current_player);

    // With the extra parts set, the name gains " #EUW" and the tier text joins tier and division,
    // while both also stay available as separate fields. The region code is replaced by its
    // display name.
    leaderboard::Entry tagged = entry(2, "p2");
    tagged.tag_line = "EUW";
    tagged.tft_division = "II";
    tagged.region = "euw1";
    const host::StandingsRow second = host::standings_row(tagged, "p2");
    EXPECT_EQ(second.display_name, "Ann #EUW");
    EXPECT_EQ(second.tier_text, "GOLD II");
    EXPECT_EQ(second.tier, "GOLD");
    EXPECT_EQ(second.division, "II");
    EXPECT_EQ(second.region, "Europe West");
    EXPECT_TRUE(second.is_current_player);
    EXPECT_FALSE(host::standings_row(tagged, "P2").is_current_player);  // byte for byte
}

TEST(HostRows, StepTotalsRoundIntoRange) {
    // This is 2^64, one more than the largest 64-bit unsigned value. Converting a double that
    // large to the integer type is undefined in C++, so the range has to be checked before the
    // cast.
    const double two_to_64 = 18446744073709551616.0;
    // Halves round up: 1234.5 gives 1235 and 0.5 gives 1, where rounding to even would give 1234
    // and 0. Negative values and NaN become 0, and anything from 2^64 upwards becomes the maximum.
    // The last case is the largest double below 2^64, which is 2048 less because doubles are that
    // far apart there, and it must convert exactly without being capped.
    const std::pair<double, std::uint64_t> cases[] = {
        {1234.5, 1235},
        {1234.49, 1234},
        {0.5, 1},
        {-3.2, 0},
        {-0.4, 0},
        {std::nan(""), 0},
        {two_to_64, UINT64_MAX},
        {1e30, UINT64_MAX},
        {std::numeric_limits<double>::infinity(), UINT64_MAX},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nextafter(two_to_64, 0.0), 18446744073709549568ULL},
    };
    for (const auto& [steps, whole] : cases)
        EXPECT_EQ(host::standings_row(entry(1, "p", steps), std::nullopt).total_steps, whole)
            << steps;
}

TEST(HostRows, StandingsNameTheFirstCurrentPlayerRank) {
    leaderboard::Board board;
    board.month = "2024-05";
    board.last_updated = "2024-05-20T10:00:00Z";
    board.total_count = 250;
    // The player appears twice, at ranks 7 and 9. The rank text takes the first match in board
    // order, hence #7.
    board.entries = {entry(3, "other"), entry(7, "me"), entry(9, "me")};
    const host::StandingsLoaded loaded =
        host::standings_rows(board, leaderboard::StandingsMetric::steps, "me");
    EXPECT_EQ(loaded.month_text, "2024-05 (UTC)");
    EXPECT_EQ(loaded.updated_text, "Updated 2024-05-20T10:00:00Z");
    EXPECT_EQ(loaded.current_rank_text, "Your current rank is #7.");
    EXPECT_EQ(loaded.total_count, 250u);
    EXPECT_EQ(loaded.metric, leaderboard::StandingsMetric::steps);
    ASSERT_EQ(loaded.rows.size(), 3u);
    EXPECT_EQ(loaded.rows[0].rank, 3u);

    // A player who is not on the board and a missing player id both leave the rank text empty.
    // Without an id, no row may be marked as the current player either.
    EXPECT_FALSE(host::standings_rows(board, leaderboard::StandingsMetric::minutes, "nobody")
                     .current_rank_text);
    const host::StandingsLoaded signed_out =
        host::standings_rows(board, leaderboard::StandingsMetric::minutes, std::nullopt);
    EXPECT_FALSE(signed_out.current_rank_text);
    for (const host::StandingsRow& row : signed_out.rows) EXPECT_FALSE(row.is_current_player);
}

// Start time and process id are the same for all apps made here, so the names alone tell their
// keys apart.
classification::DiscoveredApp app(const char* name, classification::Category category,
                                  const char* label, bool flag) {
    classification::DiscoveredApp a;
    a.process_name = name;
    a.start_time = 11;
    a.pid = 22;
    a.category = category;
    a.label = label;
    a.selectable = flag;
    return a;
}

TEST(HostRows, PresentationRowsPartitionTheDiscoveredApps) {
    using classification::Category;
    // Games are kept whether or not they are selectable, and the row carries that as flag 0 or 1.
    // Apps of the other categories must be selectable to appear, which drops the three unflagged
    // ones. User exclusions and unknown apps go to the listed group, the rest to the other group.
    classification::DiscoveredApps discovered;
    discovered.apps = {
        app("unknown-a", Category::unknown, "", true),
        app("game", Category::game, "your confirmation", false),
        app("excluded-unflagged", Category::other, "your exclusion", false),
        app("launcher", Category::launcher, "steam", true),
        app("excluded", Category::other, "your exclusion", true),
        app("other-unflagged", Category::host, "", false),
        app("unknown-unflagged", Category::unknown, "", false),
        app("other", Category::other, "metadata", true),
        app("game-2", Category::game, "catalog", true),
    };
    discovered.message = "Sign in to classify uncached apps.";
    const host::RecognitionLoaded loaded = host::presentation_rows(discovered);

    ASSERT_EQ(loaded.games.size(), 2u);
    EXPECT_EQ(loaded.games[0].key, (host::ApplicationKey{"game", 11, 22}));
    EXPECT_EQ(loaded.games[0].name, "game");
    EXPECT_EQ(loaded.games[0].reason, "your confirmation");
    // Confirmation is read from the label: "your confirmation" sets it, while the label "catalog"
    // on the second game does not.
    EXPECT_TRUE(loaded.games[0].confirmed_by_user);
    EXPECT_EQ(loaded.games[0].flag, 0);
    EXPECT_FALSE(loaded.games[1].confirmed_by_user);
    EXPECT_EQ(loaded.games[1].flag, 1);

    using Kind = host::AppRowKind;
    using Named = std::vector<std::pair<std::string, Kind>>;
    Named listed;
    for (const host::AppRow& row : loaded.listed_apps) listed.emplace_back(row.name, row.kind);
    // The excluded app comes first although unknown-a was discovered before it, so this group does
    // not simply keep the order of discovery.
    EXPECT_EQ(listed, (Named{{"excluded", Kind::ExcludedByUser}, {"unknown-a", Kind::Other}}));
    Named other;
    for (const host::AppRow& row : loaded.other_apps) other.emplace_back(row.name, row.kind);
    EXPECT_EQ(other, (Named{{"launcher", Kind::Other}, {"other", Kind::Other}}));
    EXPECT_EQ(loaded.note, "Sign in to classify uncached apps.");
    EXPECT_FALSE(loaded.pending_correction || loaded.correction_notice);
}

// Every row gets the key {name, 1, 2}, so two listings that share a name also share the
// application. A test that needs a different application under the same name has to add that row
// by hand.
host::RecognitionLoaded listing(std::vector<std::string> games, std::vector<std::string> others) {
    host::RecognitionLoaded loaded;
    for (std::string& name : games)
        loaded.games.push_back(host::GameRow{{name, 1, 2}, name, {}, {}, 1, false});
    for (std::string& name : others)
        loaded.other_apps.push_back(host::AppRow{{name, 1, 2}, name, {}, host::AppRowKind::Other});
    return loaded;
}

TEST(HostRows, CorrectionStateCarriesOverWhileTheAppIsListed) {
    host::RecognitionLoaded old = listing({"a"}, {"b"});
    // No listing here contains "gone", yet the pending correction is carried over each time. The
    // notice is treated differently: it survives only while its own app, "b", is among the new
    // rows.
    old.pending_correction = host::ApplicationKey{"gone", 1, 2};
    old.correction_notice = host::CorrectionNotice{{"b", 1, 2}, "Not queued."};

    const auto carried = host::carry_over_correction_state(old, listing({}, {"b"}));
    const auto& kept = std::get<host::RecognitionLoaded>(carried);
    EXPECT_EQ(kept.pending_correction, old.pending_correction);
    EXPECT_EQ(kept.correction_notice, old.correction_notice);

    const auto dropped = host::carry_over_correction_state(old, listing({"a"}, {}));
    EXPECT_EQ(std::get<host::RecognitionLoaded>(dropped).pending_correction,
              old.pending_correction);
    EXPECT_FALSE(std::get<host::RecognitionLoaded>(dropped).correction_notice);

    // The same name with another number is another application.
    host::RecognitionLoaded renumbered = listing({}, {});
    renumbered.other_apps.push_back(host::AppRow{{"b", 9, 2}, "b", {}, host::AppRowKind::Other});
    EXPECT_FALSE(
        std::get<host::RecognitionLoaded>(host::carry_over_correction_state(old, renumbered))
            .correction_notice);

    // A section that was still loading has no correction state to hand on, so the fresh listing
    // must come through unchanged.
    const auto from_loading = host::carry_over_correction_state(
        host::RecognitionLoading{"Checking recognized games…"}, listing({}, {"b"}));
    EXPECT_EQ(from_loading, host::RecognitionSection{listing({}, {"b"})});
}

TEST(HostRows, CorrectionTargetChanges) {
    // One comparison covers the whole target and the number passed with it. No earlier target,
    // another number, or a difference in either field counts as a change, including a second field
    // that was empty before.
    const host::CorrectionTarget target{"app", "second"};
    EXPECT_TRUE(host::correction_target_changed(std::nullopt, 1, target, 1));
    EXPECT_FALSE(host::correction_target_changed(target, 1, target, 1));
    EXPECT_TRUE(host::correction_target_changed(target, 1, target, 2));
    EXPECT_TRUE(
        host::correction_target_changed(host::CorrectionTarget{"other", "second"}, 1, target, 1));
    EXPECT_TRUE(
        host::correction_target_changed(host::CorrectionTarget{"app", std::nullopt}, 1, target, 1));
    EXPECT_TRUE(
        host::correction_target_changed(host::CorrectionTarget{"app", "third"}, 1, target, 1));
}

TEST(HostRows, CooldownOnAFakeClock) {
    base::FakeClock clock;
    host::CooldownMap<host::ApplicationKey> passed;
    const host::ApplicationKey a{"a", 1, 1};
    const host::ApplicationKey b{"b", 1, 1};
    EXPECT_TRUE(host::try_start_cooldown(passed, a, clock.mono(), 10s));
    // At 9 s of a 10 s window the attempt is refused. The refusal must not restart the window, or
    // the attempt one second later would fail too.
    clock.advance(9s);
    const host::CooldownMap<host::ApplicationKey> before = passed;
    EXPECT_FALSE(host::try_start_cooldown(passed, a, clock.mono(), 10s));
    EXPECT_EQ(passed, before);  // a refusal changes nothing
    clock.advance(1s);
    // Exactly 10 s have passed, so the end of the window counts as over. Success stores the new
    // time, from which the next window is measured.
    EXPECT_TRUE(host::try_start_cooldown(passed, a, clock.mono(), 10s));
    EXPECT_EQ(passed.at(a), clock.mono());
    // Entries 300 s old go whenever any key passes, whatever its window.
    clock.advance(300s);
    // The entry for a is exactly 300 s old by now, so the pass of b removes it and b is left alone
    // in the map. This keeps keys of ended processes from piling up.
    EXPECT_TRUE(host::try_start_cooldown(passed, b, clock.mono(), 1s));
    EXPECT_EQ(passed.size(), 1u);
    EXPECT_TRUE(passed.contains(b));
    // The same key in another process is another key.
    EXPECT_TRUE(
        host::try_start_cooldown(passed, host::ApplicationKey{"b", 1, 2}, clock.mono(), 1h));
}

TEST(HostRows, StatusCodesFromTrackerStatuses) {
    using S = host::TrackingStatus;
    using T = services::TrackingStatus;
    // Pairs are matched by name, so a conversion that leaned on equal numeric values would fail
    // here once one of the enums were reordered.
    const std::pair<T, S> cases[] = {
        {T::Off, S::Off},
        {T::Waiting, S::Waiting},
        {T::Identifying, S::Identifying},
        {T::IdentificationPaused, S::IdentificationPaused},
        {T::ServiceUnavailable, S::ServiceUnavailable},
        {T::GameNotIdentified, S::GameNotIdentified},
        {T::SignInRequired, S::SignInRequired},
        {T::Tracking, S::Tracking},
        {T::Paused, S::Paused},
        {T::StorageError, S::StorageError},
    };
    for (const auto& [status, code] : cases)
        EXPECT_EQ(host::recognition_status_code(status), code) << services::to_text(status);
}

services::TrackerStatus tracker(std::uint64_t elapsed_secs, base::MonoTime observed,
                                std::uint64_t started = k0905,
                                std::optional<std::string> upload = "up-1") {
    services::TrackerStatus status;
    status.tracking.status = services::TrackingStatus::Tracking;
    status.tracking.ready = true;
    status.tracking.auto_started = true;
    status.tracking.detail = "Tracking Game";
    services::SessionView view;
    view.app_name = "game.exe";
    view.upload_id = std::move(upload);
    // The extra 250 ms separate the precise duration from the whole seconds in elapsed_secs. They
    // must turn up in the clock anchor as 250,000,000 ns next to the 60 s.
    view.elapsed = std::chrono::seconds{elapsed_secs} + 250ms;
    view.observed = observed;
    view.started_at_ms = started;
    view.elapsed_secs = elapsed_secs;
    status.session = view;
    return status;
}

// An anchor pairs an elapsed time with the moment it was observed. If the same 60 s were anchored
// again at 160 s, a clock counting on from the anchor would fall back from 120.25 s to 60.25 s, so
// an unchanged report must keep the first anchor.
TEST(HostRows, TrackerStatusKeepsOrReplacesTheClockAnchor) {
    const base::MonoTime first{100s};
    const base::MonoTime later{160s};
    host::HostViewState state;
    host::apply_tracker_status(state, tracker(60, first), true, ho_chi_minh());
    ASSERT_TRUE(state.current_session);
    EXPECT_EQ(
        *state.recognition_status,
        (host::RecognitionStatusView{true, true, host::TrackingStatus::Tracking, "Tracking Game"}));
    const host::CurrentSessionView& session = *state.current_session;
    EXPECT_EQ(session.title, "game.exe");  // no title of its own
    EXPECT_EQ(session.app_name, "game.exe");
    EXPECT_EQ(session.upload_id, "up-1");
    EXPECT_TRUE(session.auto_started);
    EXPECT_EQ(session.started_text, "2023-03-11 09:05");
    EXPECT_EQ(session.clock, (host::SessionClockAnchor{{60, 250'000'000}, first}));

    struct Case {
        const char* what;
        services::TrackerStatus status;
        bool kept;
    };
    // All cases are observed at the later time, so the anchor shows which path was taken. Elapsed
    // seconds, start and upload id must all agree for it to be kept; a start that differs by 1 ms
    // or a lost upload id already means a new one.
    const Case cases[] = {
        {"the same report", tracker(60, later), true},
        {"a new elapsed time", tracker(62, later), false},
        {"a new start", tracker(60, later, k0905 + 1), false},
        {"another upload id", tracker(60, later, k0905, "up-2"), false},
        {"no upload id", tracker(60, later, k0905, std::nullopt), false},
    };
    for (const Case& c : cases) {
        // A copy for each case keeps an anchor replaced by one report from affecting the next.
        host::HostViewState next = state;
        host::apply_tracker_status(next, c.status, false, ho_chi_minh());
        EXPECT_EQ(next.current_session->clock->anchor, c.kept ? first : later) << c.what;
    }

    // A report without a session removes the current one from the view, while the status code is
    // still updated.
    services::TrackerStatus stopped;
    stopped.tracking.status = services::TrackingStatus::Waiting;
    host::apply_tracker_status(state, stopped, false, ho_chi_minh());
    EXPECT_FALSE(state.current_session);
    EXPECT_EQ(state.recognition_status->code, host::TrackingStatus::Waiting);
}

TEST(HostRows, PresentationNamesAndIconsTheRows) {
    const host::SharedImage icon("data:image/png;base64,AAAA");
    const host::PresentationMap presentation = {{"x", {"Quest Deluxe", icon}},
                                                {"game", {"The Game", std::nullopt}}};
    host::HostViewState state;
    host::CurrentSessionView running;
    running.app_name = "missing";
    // Set beforehand so that the check below can tell an icon that was cleared from one that was
    // never there.
    running.icon = icon;
    state.current_session = running;
    // The first record has no title, so its row shows the app name "x" until the presentation
    // supplies "Quest Deluxe". The second keeps its own title but still takes the icon, since
    // names and icons are applied separately.
    state.playtime = host::PlaytimeRows{host::playtime_rows(
        {session(std::nullopt, std::nullopt, 1, 2), session(std::nullopt, "Own title", 3, 4)},
        nullptr)};
    state.recognition = listing({"game"}, {"unnamed"});
    host::apply_presentation_to_rows(state, presentation);

    EXPECT_FALSE(state.current_session->icon);  // a missing key clears it
    const auto& rows = std::get<host::PlaytimeRows>(state.playtime).rows;
    EXPECT_EQ(rows[0].title, "Quest Deluxe");
    EXPECT_EQ(rows[0].icon, icon);
    EXPECT_EQ(rows[1].title, "Own title");
    EXPECT_EQ(rows[1].icon, icon);
    const auto& loaded = std::get<host::RecognitionLoaded>(state.recognition);
    EXPECT_EQ(loaded.games[0].name, "The Game");
    EXPECT_EQ(loaded.other_apps[0].name, "unnamed");  // not in the map: kept
}

TEST(HostRows, TrackingDiagnosticsAppendAndStrip) {
    struct Case {
        std::optional<std::string> notice;
        std::optional<std::string> appended;  // after appending "B"
        std::optional<std::string> stripped;
    };
    // Appending replaces earlier diagnostics and does not stack them: with X and Y both present,
    // the result holds just B. The prefix counts at the start of the notice or after a blank line,
    // so in the last case the same words inside a sentence are left alone. Stripping down to
    // nothing yields no notice instead of an empty string.
    const Case cases[] = {
        {std::nullopt, "Tracking control: B", std::nullopt},
        {"A", "A\n\nTracking control: B", "A"},
        {"A\n\nTracking control: X", "A\n\nTracking control: B", "A"},
        {"Tracking control: X", "Tracking control: B", std::nullopt},
        {"A\n\nTracking control: X\n\nTracking control: Y", "A\n\nTracking control: B", "A"},
        {"A Tracking control: X", "A Tracking control: X\n\nTracking control: B",
         "A Tracking control: X"},
    };
    for (const Case& c : cases) {
        host::HostViewState state;
        state.notice = c.notice;
        host::append_tracking_diagnostics(state, "B");
        EXPECT_EQ(state.notice, c.appended) << c.notice.value_or("(none)");
        // Put back before stripping, so that stripping is checked on the original notice and not
        // on the text just appended.
        state.notice = c.notice;
        host::strip_tracking_diagnostics(state);
        EXPECT_EQ(state.notice, c.stripped) << c.notice.value_or("(none)");
    }
}

TEST(HostRows, ClearAccountViewKeepsOnlyLocalData) {
    // The clock stands at 10:40 local time on 2023-03-11, which makes that date the last of the
    // seven days rebuilt below.
    base::FakeClock clock(k1040);
    host::HostViewState state = host::HostViewState::initial(true);
    state.report = host::ReportStatus{9, host::ReportSent{}};
    state.recognition = listing({"game"}, {});
    state.workouts = host::WorkoutsLoaded{
        {host::validated_workout_row({"w", "walk", k0905, k1040, 95, 0, 0, 0}, nullptr)}, 4};
    // The session spans ten minutes but has 42 tracked seconds. The rebuilt day therefore shows 0
    // whole minutes of playtime and still draws one segment for it.
    state.playtime = host::PlaytimeRows{
        host::playtime_rows({session("s", "Quest", k0905, k0905 + 600'000)}, nullptr)};
    state.account.code_sent_to = "a@b.c";
    state.account.profile = host::AccountProfile{false, "id", "Ann", "a@b.c"};
    // A reference into the state, so the checks after the call read the cleared values and not an
    // earlier copy. The fields are given non-default values first to make the clearing visible.
    host::WalkingPadSection& pad = state.walking_pad;
    pad.sharing_account = 3;
    pad.sharing_enabled = true;
    pad.sharing_change_pending = true;
    pad.pending_sessions = 2;
    pad.session_steps = host::SharedMap<std::string, host::SessionSteps>({{"s", {5, true, true}}});
    pad.sharing_message = "desktop.walkingPadSharingSaveError";
    pad.steps = 77;
    host::StandingsLoaded standings =
        host::standings_rows(leaderboard::Board{"2024-05",
                                                leaderboard::StandingsMetric::steps,
                                                "now",
                                                2,
                                                {entry(1, "me"), entry(2, "you")}},
                             leaderboard::StandingsMetric::steps, "me");
    state.standings = standings;

    host::clear_account_view(state, clock, ho_chi_minh());
    EXPECT_EQ(state.report, host::ReportStatus{});
    EXPECT_EQ(state.recognition,
              host::RecognitionSection{host::RecognitionLoading{"Checking recognized games…"}});
    EXPECT_EQ(state.workouts,
              host::WorkoutsState{host::WorkoutsMessage{"Sign in to view validated workouts."}});
    EXPECT_FALSE(state.account.code_sent_to);
    EXPECT_TRUE(state.account.profile);  // the account itself is the account writer's
    EXPECT_EQ(pad.sharing_account, std::nullopt);
    EXPECT_FALSE(pad.sharing_enabled || pad.sharing_change_pending);
    EXPECT_EQ(pad.pending_sessions, 0u);
    EXPECT_TRUE(pad.session_steps->empty());
    EXPECT_FALSE(pad.sharing_message);
    EXPECT_EQ(pad.steps, 77u);  // the device's own reading stays
    // The week keeps the local session and loses the workouts.
    ASSERT_EQ(state.playtime_days.size(), 7u);
    EXPECT_EQ(state.playtime_days.back().date, "2023-03-11");
    EXPECT_EQ(state.playtime_days.back().playtime_minutes, 0u);  // 42 tracked seconds
    EXPECT_EQ(state.playtime_days.back().segments.size(), 1u);
    EXPECT_FALSE(state.playtime_days.back().workout_minutes);
    // Standings stay loaded after the account is cleared, because the board itself is not
    // personal. What goes is the link to the player: the rank text and the mark on the row.
    const auto& loaded = std::get<host::StandingsLoaded>(state.standings);
    EXPECT_FALSE(loaded.current_rank_text);
    EXPECT_FALSE(loaded.rows[0].is_current_player);
    // The expected rows are the earlier ones with the first mark taken off, so the comparison also
    // proves that no other field of any row was touched.
    EXPECT_EQ(loaded.rows, [&] {
        auto rows = standings.rows;
        rows[0].is_current_player = false;
        return rows;
    }());
}

TEST(HostRows, AccountChangeDropsOnlyThePendingCorrectionOfThatApp) {
    const host::ApplicationKey key{"game", 1, 2};
    host::HostViewState state;
    host::RecognitionLoaded loaded = listing({"game"}, {});
    loaded.pending_correction = key;
    state.recognition = loaded;
    // A full copy of the state, so the two calls that must do nothing are checked for side effects
    // anywhere in it.
    const host::HostViewState before = state;

    host::correction_account_changed(state, 4, 4, key);  // same account
    // The account number does change here, from 4 to 5, but the key differs in its last part from
    // the pending one, so the pending correction stays.
    host::correction_account_changed(state, 4, 5, host::ApplicationKey{"game", 1, 3});
    EXPECT_EQ(state, before);

    // Both conditions hold now: the numbers differ and the key is the pending one. The correction
    // is dropped and a notice for the same key takes its place, so the user learns why it was not
    // saved.
    host::correction_account_changed(state, 4, 5, key);
    const auto& changed = std::get<host::RecognitionLoaded>(state.recognition);
    EXPECT_FALSE(changed.pending_correction);
    EXPECT_EQ(changed.correction_notice,
              (host::CorrectionNotice{
                  key, "Account changed. Review the app again before saving this correction."}));
}

}  // namespace rows_test
}  // namespace
