/*
 * Replaces the English status sentences in a view-state copy with the wording of its language, by
 * finding a key for each sentence and asking the locale tables for that key.
 * localize_snapshot_texts takes the language from the snapshot's preferences and walks its
 * sections. Plain sentences go through localize_host_text, which tries the paused-identification
 * pattern first and the table of fixed sentences second. Loaded standings have their own path,
 * because their update line, rank and region names carry data. Nothing mutable is shared between
 * calls: the tables are constexpr, and a step that finds no answer leaves its text as it was.
 */
#include "native-app/host/localization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "native-app/host/locale_tables.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/local_store/local_store.hpp"

namespace localization {
namespace {

// Both views point at string literals, so a key handed out by the lookups stays valid for the
// whole run of the program. Two texts may share one key, as the two "could not be saved" sentences
// do.
struct TextKey {
    std::string_view text;
    std::string_view key;
};

// Ordered by the length in bytes of the text, so that a lookup compares only
// the texts of the same length.
constexpr std::array<TextKey, 48> kHostTexts{{
    {"Signing out…", "native.host.signingOut"},
    {"Sending code…", "native.host.sendingCode"},
    {"Updating account…", "native.host.updatingAccount"},
    {"Production connected", "native.host.productionConnected"},
    {"Cancelling sign-in…", "native.host.cancellingSignIn"},
    {"Checking production…", "desktop.checkingConnection"},
    {"Loading local playtime…", "native.host.loadingPlaytime"},
    {"No validated workouts yet.", "native.host.noWorkoutsYet"},
    {"Loading public standings…", "native.host.loadingStandings"},
    {"The native host has stopped.", "native.host.stopped"},
    {"No older validated workouts.", "native.host.noOlderWorkouts"},
    {"Checking recognized games…", "native.host.checkingGames"},
    {"Loading validated workouts…", "native.host.loadingWorkouts"},
    {"The companion is shutting down.", "native.host.recognitionShuttingDown"},
    {"Local correction limit reached.", "native.host.recognitionLimitReached"},
    {"Native UI state is unavailable.", "native.host.stateUnavailable"},
    {"No local playtime sessions yet.", "native.host.noPlaytimeYet"},
    {"Choose game, not a game, or undo.", "native.host.recognitionInvalidChoice"},
    {"Application discovery unavailable.", "native.host.recognitionDiscoveryFailed"},
    {"Loading validated fitness totals…", "native.host.loadingTotals"},
    {"Sign in to view validated workouts.", "native.host.signInForWorkouts"},
    {"Loading older validated workouts…", "native.host.loadingOlderWorkouts"},
    {"Application observation unavailable.", "native.host.recognitionObservationFailed"},
    {"Account changed. Retry the correction.", "native.host.recognitionAccountChanged"},
    {"Desktop preferences could not be read.", "native.host.preferencesReadFailed"},
    {"Validated workouts require online mode.", "native.host.workoutsRequireOnline"},
    {"Native service mutations are unavailable.", "native.host.recognitionUnavailable"},
    {"Offline preview · server access disabled", "native.host.offlineConnection"},
    {"Sign in to view validated fitness totals.", "native.host.signInForTotals"},
    {"Classification correction could not be saved.", "native.host.recognitionSaveFailed"},
    {"Validated fitness totals require online mode.", "native.host.totalsRequireOnline"},
    {"Sign in to save an account-local confirmation.", "native.host.recognitionNeedsAccount"},
    {"Open standings to load the public leaderboard.", "native.host.openStandings"},
    {"Standings are unavailable in offline preview mode.", "native.host.offlineStandings"},
    {"Account changed while workouts were loading. Retry.",
     "native.host.accountChangedLoadingWorkouts"},
    {"Account changed while fitness totals were loading. Retry.",
     "native.host.accountChangedLoadingTotals"},
    {"This process changed or is unavailable. Refresh and retry.",
     "native.host.recognitionProcessChanged"},
    {"Startup changes require the explicitly selected installed identity.",
     "native.host.startupRequiresInstalledIdentity"},
    {"The native host is busy. Wait for the current operation, then retry.", "native.host.busy"},
    {"Account changed. Review the app again before saving this correction.",
     "native.host.accountChangedSavingRecognition"},
    {"This app is a launcher or helper, so it cannot be tracked as a game.",
     "native.host.recognitionHelper"},
    {"Classification correction could not be saved. Tracking is unaffected.",
     "native.host.recognitionSaveFailed"},
    {"New games can't be identified right now. Recognized games keep tracking.",
     "native.host.identificationUnavailableBody"},
    {"The recognition change was not queued. Wait for the native host and retry.",
     "native.host.recognitionNotQueued"},
    {"The account request was not queued. Wait for the current operation and retry.",
     "native.host.accountNotQueued"},
    {"Account restoration is taking longer than expected. Reopen the window to retry.",
     "native.host.accountRestorationSlow"},
    {"This app cannot be remembered reliably. Keep the game open, refresh, and try again.",
     "native.host.recognitionUnstableIdentity"},
    {"Native Preview is offline. Server standings, fitness history, and sign-in are unavailable.",
     "native.host.offlineNotice"},
}};

// Compares each neighbouring pair; equal lengths pass, since a lookup scans the whole run of texts
// with one length.
constexpr bool ordered_by_length() {
    for (std::size_t i = 1; i < kHostTexts.size(); ++i) {
        if (kHostTexts[i - 1].text.size() > kHostTexts[i].text.size())
            return false;
    }
    return true;
}
// The binary search in host_text_key depends on this order, so a sentence added in the wrong place
// stops the build instead of being missed at run time. Lengths are bytes, not characters: in UTF-8
// the "…" takes three, so "Signing out…" counts as 14 and "Sending code…" as 15.
static_assert(ordered_by_length());

// Scanned from front to back, so the order here is free. The key endings follow no single pattern
// ("kr" but "jp1"), which is why each pair is written out.
constexpr std::array<TextKey, 10> kRegionNames{{
    {"Korea", "regionNames.kr"},
    {"Japan", "regionNames.jp1"},
    {"Brazil", "regionNames.br1"},
    {"Russia", "regionNames.ru"},
    {"Oceania", "regionNames.oc1"},
    {"Europe West", "regionNames.euw1"},
    {"North America", "regionNames.na1"},
    {"Latin America North", "regionNames.la1"},
    {"Latin America South", "regionNames.la2"},
    {"Europe Nordic & East", "regionNames.eun1"},
}};

// The wording on both sides of the clock time must stay byte for byte what the producer of the
// sentence writes; a change on one side alone would leave the text in English.
constexpr std::string_view kPausedPrefix = "New games can be identified again after ";
constexpr std::string_view kPausedSuffix = " UTC. Recognized games keep tracking.";

// A plain range test gives the same answer in any C locale and also accepts the negative char
// values that UTF-8 bytes can have.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The "HH:MM" of the paused-identification text, when it is one with a real
// clock time.
std::optional<std::string_view> paused_until(std::string_view text) {
    // The exact length comes first: 40 bytes of prefix, 5 of time and 37 of suffix make 82. This
    // also guarantees that the prefix and suffix cannot overlap and that the five characters
    // between them exist.
    if (text.size() != kPausedPrefix.size() + 5 + kPausedSuffix.size() ||
        !text.starts_with(kPausedPrefix) || !text.ends_with(kPausedSuffix)) {
        return std::nullopt;
    }
    // A view into the caller's text, not a copy, so the result may be used only while that text
    // lives.
    const std::string_view time = text.substr(kPausedPrefix.size(), 5);
    if (!is_digit(time[0]) || !is_digit(time[1]) || time[2] != ':' || !is_digit(time[3]) ||
        !is_digit(time[4])) {
        return std::nullopt;
    }
    const int hour = (time[0] - '0') * 10 + (time[1] - '0');
    const int minute = (time[3] - '0') * 10 + (time[4] - '0');
    // Digits alone are not enough: "23:59" gives 23 and 59 and passes, while "24:00" and "12:60"
    // have the right shape but are refused. The two-digit sums cannot be negative, so only the
    // upper bounds are tested.
    if (hour >= 24 || minute >= 60)
        return std::nullopt;
    return time;
}

// The locale text of `key`, or nothing when no table has it.
std::optional<std::string> lookup(Language language, std::string_view key,
                                  std::initializer_list<resources::Placeholder> pairs = {}) {
    // A missing key becomes an empty optional here, which lets callers keep their English text;
    // the text of any other kind of answer is used.
    resources::LocalizedText answer = resources::localize(language, key, pairs);
    if (answer.kind == resources::LocalizedText::Kind::MissingKey)
        return std::nullopt;
    return std::move(answer.text);
}

void localize_in_place(Language language, std::string& text) {
    // The argument is a view of the very string being assigned. That works because
    // localize_host_text builds a separate string before the assignment touches the old one.
    text = localize_host_text(language, text);
}

void localize_in_place(Language language, std::optional<std::string>& text) {
    if (text)
        localize_in_place(language, *text);
}

void localize_standings(Language language, host::StandingsLoaded& standings) {
    constexpr std::string_view kUpdated = "Updated ";
    // Only the part after "Updated " is passed on as the placeholder: "Updated 12:30" yields
    // "12:30". A line with another beginning is left alone.
    if (standings.updated_text.starts_with(kUpdated)) {
        const std::string rest = standings.updated_text.substr(kUpdated.size());
        if (auto text = lookup(language, "native.host.updatedAt", {{"updated", rest}}))
            standings.updated_text = std::move(*text);
    }
    // The rank number is taken from the player's own row rather than parsed out of the English
    // sentence. With no rank text, or no row marked as the current player, nothing is changed; if
    // several rows were marked, the first would count.
    if (standings.current_rank_text) {
        const auto own =
            std::find_if(standings.rows.begin(), standings.rows.end(),
                         [](const host::StandingsRow& row) { return row.is_current_player; });
        if (own != standings.rows.end()) {
            const std::string rank = fmt::format("{}", own->rank);
            if (auto text = lookup(language, "native.host.currentRank", {{"rank", rank}}))
                standings.current_rank_text = std::move(*text);
        }
    }
    for (host::StandingsRow& row : standings.rows) {
        // The row's region is replaced by its display name, so code that needs the English name
        // must read it before this point. Regions outside the table keep their text.
        if (auto key = region_name_key(row.region)) {
            if (auto text = lookup(language, *key))
                row.region = std::move(*text);
        }
    }
}

// The one text of a state that shows a sentence instead of its rows.
template <class State>
void localize_state_text(Language language, State& state) {
    std::visit(
        [&](auto& alternative) {
            // Decided at compile time for each alternative: one without a `text` member compiles
            // to nothing, so adding a state without a sentence needs no change here. A state that
            // does have one picks the matching localize_in_place overload.
            if constexpr (requires { alternative.text; })
                localize_in_place(language, alternative.text);
        },
        state);
}

void localize_recognition(Language language, host::RecognitionSection& recognition) {
    // The loaded state has several sentences in members of its own, so it is handled apart; the
    // other states go through the generic one-sentence path.
    auto* loaded = std::get_if<host::RecognitionLoaded>(&recognition);
    if (loaded == nullptr) {
        localize_state_text(language, recognition);
        return;
    }
    localize_in_place(language, loaded->note);
    if (loaded->correction_notice)
        localize_in_place(language, loaded->correction_notice->message);
}

}  // namespace

std::optional<std::string_view> host_text_key(std::string_view text) {
    // Finds the first entry whose text is not shorter than the input. For a 31-byte input this
    // skips the shorter entries, and the loop then compares at most the four texts of that length.
    // An input longer than the whole table gives end(), and an empty one stops at the first entry
    // with no match.
    const auto first = std::lower_bound(
        kHostTexts.begin(), kHostTexts.end(), text.size(),
        [](const TextKey& entry, std::size_t size) { return entry.text.size() < size; });
    for (auto it = first; it != kHostTexts.end() && it->text.size() == text.size(); ++it) {
        if (it->text == text)
            return it->key;
    }
    return std::nullopt;
}

std::optional<std::string_view> region_name_key(std::string_view name) {
    for (const TextKey& entry : kRegionNames) {
        if (entry.text == name)
            return entry.key;
    }
    return std::nullopt;
}

std::string localize_host_text(Language language, std::string_view text) {
    // Once the pattern fits, the fixed table is not tried: a missing translation returns the
    // English sentence with its time intact.
    if (auto time = paused_until(text)) {
        auto answer = lookup(language, "native.host.identificationPausedUntil", {{"time", *time}});
        return answer ? std::move(*answer) : std::string(text);
    }
    if (auto key = host_text_key(text)) {
        if (auto answer = lookup(language, *key))
            return std::move(*answer);
    }
    return std::string(text);
}

void localize_snapshot_texts(host::HostViewState& snapshot) {
    // Read once, so all sections of a snapshot use the same language even if the user switches
    // while it is being built.
    const Language language = snapshot.preferences.language;
    localize_in_place(language, snapshot.notice);
    localize_in_place(language, snapshot.connection_text);
    localize_state_text(language, snapshot.playtime);
    localize_state_text(language, snapshot.workouts);
    localize_state_text(language, snapshot.standings);
    localize_recognition(language, snapshot.recognition);
    localize_in_place(language, snapshot.account.message);
    if (snapshot.recognition_status)
        localize_in_place(language, snapshot.recognition_status->detail);
    // Runs in addition to the generic pass above, which handles only a `text` member and knows
    // nothing of the rows.
    if (auto* loaded = std::get_if<host::StandingsLoaded>(&snapshot.standings))
        localize_standings(language, *loaded);
}

// Both rows are written on each save, so a switch also clears the earlier choice: Portuguese
// stores 1 and 0, Vietnamese 0 and 1. Any other language stores 0 and 0.
base::Status save_language(local_store::LocalStore& store, Language language) {
    const local_store::SettingRow rows[] = {
        {std::string(local_store::setting_keys::kLanguagePt),
         language == Language::Portuguese ? 1 : 0},
        {std::string(local_store::setting_keys::kLanguageVi),
         language == Language::Vietnamese ? 1 : 0},
    };
    return store.write_settings(rows);
}

}  // namespace localization
