/*
 * Checks how the host's English sentences turn into the user's language and how the chosen
 * language is stored. A base::Text holds a sentence and, where there is one, its locale key:
 * core_text finds the key for a plain core sentence, and localize_host_text looks the key up or
 * falls back to the sentence. localize_snapshot_texts does this in place for a whole view state,
 * in the language its preferences name. Expected texts mostly come from the same resource tables
 * through in() and english(). The last tests cover the two setting rows save_language writes
 * together and the errors it returns.
 */
#include "native-app/host/preferences/localization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/dispatch.hpp"
#include "native-app/host/native_host.hpp"
#include "native-app/host/overview/correction.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/host/preferences/preference_commands.hpp"
#include "native-app/host/preferences/preference_writers.hpp"
#include "native-app/host/view_state.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/classification/evidence.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/recognition_status.hpp"
#include "native-core/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace localization_test {

using localization::core_text;
using localization::localize_host_text;

// Every sentence the host writes with a locale key, and the core sentences
// that gain theirs as they enter the view state.
std::vector<base::Text> keyed_texts() {
    // Host texts carry their key from their definition, so they go in as they are. A new one is
    // checked only once it is listed here.
    std::vector<base::Text> texts{
        host::kAccountChangedReview,
        host::kAccountRequestNotQueued,
        host::kCancellingSignIn,
        host::kCheckingGames,
        host::kCheckingProduction,
        host::kCorrectionAccountChanged,
        host::kCorrectionRetry,
        host::kCorrectionSignIn,
        host::kDiscoveryUnavailable,
        host::kHelperNotGame,
        host::kHostBusy,
        host::kHostStopped,
        host::kLoadingOlderWorkouts,
        host::kLoadingPlaytime,
        host::kLoadingStandings,
        host::kLoadingWorkouts,
        host::kNoOlderWorkouts,
        host::kNoPlaytime,
        host::kNoStableIdentity,
        host::kNoWorkouts,
        host::kObservationUnavailable,
        host::kOfflineConnection,
        host::kOfflineNotice,
        host::kOfflineStandings,
        host::kOpenStandings,
        host::kPreferencesUnreadable,
        host::kProcessChanged,
        host::kProductionConnected,
        host::kRecognitionChangeNotQueued,
        host::kRestorationSlow,
        host::kSendingCode,
        host::kShuttingDown,
        host::kSignInForWorkouts,
        host::kSigningOut,
        host::kStartupChangeRefused,
        host::kUiStateUnavailable,
        host::kUpdatingAccount,
        host::kWorkoutsAccountChanged,
        host::kWorkoutsRequireOnline,
    };
    // The core's sentences are plain strings without a key; core_text has to recognise each by its
    // wording.
    for (std::string_view core :
         {classification::kDiscoveryUnavailable, services::kShuttingDown,
          classification::kCorrectionLimit, classification::kCorrectionChoice,
          classification::kCorrectionNotSaved, services::kServiceOutage}) {
        texts.push_back(core_text(std::string(core)));
    }
    // Two sentences joined into one text, which needs a key for the joined form; a match on the
    // first half alone would lose the second in translation.
    texts.push_back(core_text(std::string(classification::kCorrectionNotSaved) +
                              std::string(classification::kTrackingUnaffected)));
    return texts;
}

// Takes found() without checking it, so the key has to exist in the table. The same holds for in()
// below.
std::string english(std::string_view key) {
    return std::string(*resources::localize(resources::Language::English, key).found());
}

// pairs fills the placeholders of the locale text, such as {"rank", "9"}, in the same way the code
// under test is expected to.
std::string in(resources::Language language, std::string_view key,
               std::initializer_list<resources::Placeholder> pairs = {}) {
    return std::string(*resources::localize(language, key, pairs).found());
}

TEST(LocalizationHostText, EveryTableTextMapsToItsKeyAndItsLocaleText) {
    for (const base::Text& entry : keyed_texts()) {
        // Checked first because a text without a key falls back to English, and the lookup below
        // would have no key to search for.
        ASSERT_FALSE(entry.id.empty()) << entry.sentence;
        for (resources::Language language :
             {resources::Language::English, resources::Language::Portuguese,
              resources::Language::Vietnamese}) {
            EXPECT_EQ(localize_host_text(language, entry), in(language, entry.id))
                << entry.sentence << " in " << int(language);
        }
    }
    // The locale's own wording, English included.
    EXPECT_EQ(localize_host_text(resources::Language::English, host::kCheckingProduction),
              "Checking connection…");
    // Written out and not fetched through in(), so that the wording does not rest on a lookup used
    // by both sides of the comparison. It also shows that the English locale text may differ from
    // the sentence in the code.
    EXPECT_EQ(localize_host_text(resources::Language::English, host::kOfflineNotice),
              "Offline preview");
}

TEST(LocalizationHostText, NearMissesStayInEnglish) {
    // Each of these must miss, because recognition needs the whole sentence exactly: ending, case
    // and blanks included.
    const std::string_view texts[] = {
        "",
        "Signing out",    // no ellipsis
        "signing out…",   // case
        "Signing out… ",  // trailing blank
        "Production connected.",
        "Something else entirely, of some length.",
    };
    for (std::string_view text : texts) {
        EXPECT_TRUE(core_text(std::string(text)).id.empty()) << text;
        // Without a key the sentence is shown as it came, even when the chosen language is
        // Portuguese.
        EXPECT_EQ(localize_host_text(resources::Language::Portuguese, core_text(std::string(text))),
                  text);
    }
}

// Builds the one core sentence with a changing part. The time is not checked here, so malformed
// ones can be tried too.
std::string paused(std::string_view time) {
    return "New games can be identified again after " + std::string(time) +
           " UTC. Recognized games keep tracking.";
}

TEST(LocalizationHostText, PausedIdentificationCarriesAValidTime) {
    // 40 bytes stand before the time, 5 are the time and 37 follow, 82 in all. Should the wording
    // change, this stops the test before the length cases below lose their meaning.
    ASSERT_EQ(paused("09:30").size(), 82u);
    for (resources::Language language :
         {resources::Language::English, resources::Language::Portuguese,
          resources::Language::Vietnamese}) {
        const std::string shown = localize_host_text(language, core_text(paused("09:30")));
        EXPECT_EQ(shown,
                  in(language, "native.host.identificationPausedUntil", {{"time", "09:30"}}));
        // The comparison above would also pass if both sides left the placeholder unfilled; this
        // makes sure the time really appears.
        EXPECT_NE(shown.find("09:30"), std::string::npos);
    }
    // 23:59 is the last valid minute. The result must differ from the English sentence, which
    // shows that it was recognised.
    EXPECT_NE(localize_host_text(resources::Language::Vietnamese, core_text(paused("23:59"))),
              paused("23:59"));
    // All of these are five bytes long, so the sentence keeps its 82 bytes and the time itself has
    // to be refused: hour 24, minute 60, a blank in place of a digit, a missing or wrong
    // separator, and letters.
    for (std::string_view time : {"24:00", "09:60", " 9:30", "0930 ", "09-30", "ab:cd"}) {
        EXPECT_EQ(localize_host_text(resources::Language::Vietnamese, core_text(paused(time))),
                  paused(time))
            << time;
    }
    EXPECT_EQ(localize_host_text(resources::Language::Vietnamese, core_text(paused("9:30"))),
              paused("9:30"));  // 81 bytes
}

// Sets just the fields the localizer's results depend on here; the others keep their defaults.
host::StandingsRow region_row(std::string region, std::uint32_t rank, bool current) {
    host::StandingsRow row;
    row.region = std::move(region);
    row.rank = rank;
    row.is_current_player = current;
    return row;
}

TEST(LocalizationSnapshot, RewritesTheShownTextsInItsLanguage) {
    host::HostViewState state = host::HostViewState::initial(true);
    // The localizer takes its language from the state itself, not from an argument.
    state.preferences.language = resources::Language::Portuguese;
    state.connection_text = host::kProductionConnected;
    state.notice = host::kHostBusy;
    state.playtime = host::PlaytimeEmpty{host::kNoPlaytime};
    state.workouts = host::WorkoutsEmpty{host::kNoWorkouts};
    state.account.message = host::kSendingCode;
    state.recognition_status =
        host::RecognitionStatusView{true, false, host::TrackingStatus::Tracking, host::kSigningOut};
    host::RecognitionLoaded games;
    // Enters as a plain core sentence and gets its key from core_text, unlike the host constants
    // around it.
    games.note = core_text(std::string("Application discovery unavailable."));
    games.correction_notice = host::CorrectionNotice{{"game.exe", 1, 2}, host::kCorrectionRetry};
    state.recognition = games;
    // Two rows are marked as the current player, with ranks 9 and 12, so the rank line shows which
    // one is used: it must come out with 9. The regions mix two known names with one that differs
    // from a known name in case only.
    state.standings =
        host::StandingsLoaded{"2024-05 (UTC)",
                              "Updated 2 minutes ago",
                              {region_row("Europe Nordic & East", 4, false),
                               region_row("europe west", 9, true), region_row("Korea", 12, true)},
                              "Your current rank is #9.",
                              3,
                              leaderboard::StandingsMetric::steps};
    const host::HostViewState english_state = state;

    host::HostViewState shown = state;
    // Rewrites its argument, so it gets a copy; the check that follows would notice if the
    // original changed along with it.
    localization::localize_snapshot_texts(shown);
    EXPECT_EQ(state, english_state);  // the host's copy keeps English
    EXPECT_EQ(shown.connection_text,
              in(resources::Language::Portuguese, "native.host.productionConnected"));
    EXPECT_EQ(shown.notice, in(resources::Language::Portuguese, "native.host.busy"));
    EXPECT_EQ(std::get<host::PlaytimeEmpty>(shown.playtime).text,
              in(resources::Language::Portuguese, "native.host.noPlaytimeYet"));
    EXPECT_EQ(std::get<host::WorkoutsEmpty>(shown.workouts).text,
              in(resources::Language::Portuguese, "native.host.noWorkoutsYet"));
    EXPECT_EQ(shown.account.message,
              in(resources::Language::Portuguese, "native.host.sendingCode"));
    EXPECT_EQ(shown.recognition_status->detail,
              in(resources::Language::Portuguese, "native.host.signingOut"));
    const auto& loaded = std::get<host::RecognitionLoaded>(shown.recognition);
    EXPECT_EQ(loaded.note,
              in(resources::Language::Portuguese, "native.host.recognitionDiscoveryFailed"));
    EXPECT_EQ(loaded.correction_notice->message,
              in(resources::Language::Portuguese, "native.host.recognitionAccountChanged"));
    const auto& standings = std::get<host::StandingsLoaded>(shown.standings);
    // "Updated " is taken off and the rest goes into the placeholder unchanged, so "2 minutes ago"
    // stays English inside the Portuguese line.
    EXPECT_EQ(standings.updated_text, in(resources::Language::Portuguese, "native.host.updatedAt",
                                         {{"updated", "2 minutes ago"}}));
    // Only the first current-player row counts.
    EXPECT_EQ(standings.current_rank_text,
              in(resources::Language::Portuguese, "native.host.currentRank", {{"rank", "9"}}));
    EXPECT_EQ(standings.month_text, "2024-05 (UTC)");
    // A region is found by its English display name and shown under the key of its short code,
    // here eun1.
    EXPECT_EQ(standings.rows[0].region, in(resources::Language::Portuguese, "regionNames.eun1"));
    EXPECT_EQ(standings.rows[1].region, "europe west");  // case differs: kept
    EXPECT_EQ(standings.rows[2].region, in(resources::Language::Portuguese, "regionNames.kr"));
}

TEST(LocalizationSnapshot, UnknownSentencesStayAndStatesWithRowsKeepTheirTexts) {
    // This starting state already holds the offline texts, which the checks below expect in the
    // English locale's wording.
    host::HostViewState state = host::HostViewState::initial(false);
    // A sentence from outside the tables, made into a text without a key, so it must pass through
    // untouched.
    state.recognition_status = host::RecognitionStatusView{
        true, false, host::TrackingStatus::ServiceUnavailable, "Upstream said no"};
    // A state with rows has no sentence to replace, and the localizer has to step over it.
    state.playtime = host::PlaytimeRows{};
    localization::localize_snapshot_texts(state);
    EXPECT_EQ(state.recognition_status->detail, "Upstream said no");
    // std::get throws when another alternative is held, so these lines also check which kind of
    // state each panel starts in.
    EXPECT_EQ(std::get<host::StandingsMessage>(state.standings).text,
              english("native.host.offlineStandings"));
    EXPECT_EQ(std::get<host::WorkoutsMessage>(state.workouts).text,
              english("native.host.workoutsRequireOnline"));
    EXPECT_EQ(std::get<host::RecognitionLoading>(state.recognition).text,
              english("native.host.checkingGames"));
    EXPECT_EQ(state.notice, english("native.host.offlineNotice"));
    EXPECT_EQ(state.account.message, english("native.host.offlineNotice"));
    EXPECT_EQ(state.connection_text, english("native.host.offlineConnection"));
}

TEST(LocalizationSnapshot, LoadedStandingsLinesNeedTheirShape) {
    host::HostViewState state;
    state.preferences.language = resources::Language::Vietnamese;
    // The line is just the prefix with its blank, which still matches and leaves an empty value
    // for the placeholder. The rank line has a text, but no row is marked as the current player,
    // so there is no rank to rebuild it from.
    state.standings =
        host::StandingsLoaded{"", "Updated ", {region_row("Brazil", 3, false)}, "Your rank: #3"};
    localization::localize_snapshot_texts(state);
    const auto& standings = std::get<host::StandingsLoaded>(state.standings);
    EXPECT_EQ(standings.updated_text,
              in(resources::Language::Vietnamese, "native.host.updatedAt", {{"updated", ""}}));
    EXPECT_EQ(standings.current_rank_text, "Your rank: #3");  // no current-player row
    EXPECT_EQ(standings.rows[0].region, in(resources::Language::Vietnamese, "regionNames.br1"));

    // One blank shorter than above: "Updated" alone does not match the prefix and is kept. The
    // missing rank line and the empty row list must be accepted as well.
    state.standings = host::StandingsLoaded{"", "Updated", {}, std::nullopt};
    localization::localize_snapshot_texts(state);
    EXPECT_EQ(std::get<host::StandingsLoaded>(state.standings).updated_text, "Updated");
}

// ------------------------------------------------------------ language rows

class LanguageRows : public ::testing::Test {
  protected:
    // Unwraps the read result without checking it, so it suits only a store whose reads work.
    std::optional<bool> row(std::string_view key) { return *store->read_setting(key); }

    // Comes before the store, so the folder exists when the database is opened and is removed only
    // after it is closed.
    test_support::TempDir dir;
    std::shared_ptr<local_store::LocalStore> store =
        local_store::open_local_store(dir.path(), 1'700'000'000'000);
};

TEST_F(LanguageRows, BothRowsAreWrittenTogether) {
    using local_store::setting_keys::kLanguagePt;
    using local_store::setting_keys::kLanguageVi;
    // The pairs hold the Portuguese row first, then the Vietnamese. English has no row of its own:
    // it is both false, and a value outside the enum is stored the same way. All cases share one
    // store, so Portuguese after Vietnamese also proves that the earlier true is cleared.
    const std::pair<localization::Language, std::pair<bool, bool>> cases[] = {
        {resources::Language::Vietnamese, {false, true}},
        {resources::Language::Portuguese, {true, false}},
        {resources::Language::English, {false, false}},
        {static_cast<resources::Language>(7), {false, false}}};
    for (const auto& [language, rows] : cases) {
        ASSERT_TRUE(localization::save_language(*store, language)) << int(language);
        EXPECT_EQ(row(kLanguagePt), rows.first) << int(language);
        EXPECT_EQ(row(kLanguageVi), rows.second) << int(language);
    }
}

TEST_F(LanguageRows, AFailedSecondRowLeavesTheFirstUnchanged) {
    // Leaves the rows at true and false, which gives the trigger below an existing Vietnamese row
    // to refuse an update on.
    ASSERT_TRUE(localization::save_language(*store, resources::Language::Portuguese));
    {
        // The inner scope releases the connection lock before save_language needs the same
        // connection.
        auto cell = *store->connection();
        auto connection = cell->lock();
        // A TEMP trigger belongs to this connection alone, so the save has to run on it too. In
        // SQLite, RAISE(ABORT) undoes just the failing statement; a Portuguese row already written
        // by a statement of its own would stay changed unless a transaction takes it back.
        ASSERT_TRUE(connection->exec(
            "CREATE TEMP TRIGGER refuse_vi BEFORE UPDATE ON main.settings WHEN "
            "NEW.key = 'native_language_vi' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    EXPECT_EQ(localization::save_language(*store, resources::Language::Vietnamese).error(),
              "Local data could not be saved.");
    // Vietnamese needs the rows false and true. A save stopped halfway would leave both false,
    // which stands for English, a language nobody chose.
    EXPECT_EQ(row(local_store::setting_keys::kLanguagePt), true);
    EXPECT_EQ(row(local_store::setting_keys::kLanguageVi), false);
}

TEST_F(LanguageRows, APoisonedConnectionIsUnavailable) {
    (*store->connection())->poison_for_test();
    // The connection cannot be locked at all, so the answer is that local data is unavailable, not
    // that saving failed.
    EXPECT_EQ(localization::save_language(*store, resources::Language::Portuguese).error(),
              "Local data is unavailable.");
}

TEST(LanguageRowsUnavailable, AFailedStoreAnswersWithItsOwnSentence) {
    // Made directly with a failure sentence and no open database. save_language must pass on that
    // sentence, which tells the user more than its own general one.
    local_store::LocalStore failed("/nonexistent",
                                   "Local data could not be opened; original retained.");
    EXPECT_EQ(localization::save_language(failed, resources::Language::Vietnamese).error(),
              "Local data could not be opened; original retained.");
}

}  // namespace localization_test
}  // namespace
