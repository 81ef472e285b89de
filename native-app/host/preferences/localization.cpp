/*
 * Translates the host's English sentences for the window. `core_text` recognizes a known sentence
 * and attaches its locale key; `localize_host_text` later uses that key to find the text in the
 * chosen language. `localize_snapshot_texts` applies this in place to a whole snapshot, taking the
 * language from the snapshot itself. Whatever has no key or no locale text keeps its English
 * wording, so a gap in the tables does not blank a message. The language choice itself is stored
 * by `save_language`.
 */
#include "native-app/host/preferences/localization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/classification/evidence.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/recognition_status.hpp"

namespace localization {
namespace {

struct TextKey {
    std::string_view text;
    std::string_view key;
};

// Names are compared whole and with their case, so a spelling that differs from these leaves the
// region as it came.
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

// The paused-identification sentence carries its clock time in the middle.
constexpr std::string_view kPausedKey = "native.host.identificationPausedUntil";
// The prefix and suffix must match the incoming sentence byte for byte. If its wording changes
// without these, `paused_until` finds no time and the sentence stays in English.
constexpr std::string_view kPausedPrefix = "New games can be identified again after ";
constexpr std::string_view kPausedSuffix = " UTC. Recognized games keep tracking.";

// The core sentences that reach the window with a locale row. The English
// is the core's own constant; only the key is the host's.
constexpr std::array<base::Sentence, 6> kCoreSentences{{
    host::kDiscoveryUnavailable,
    host::kShuttingDown,
    {classification::kCorrectionLimit, "native.host.recognitionLimitReached"},
    {classification::kCorrectionChoice, "native.host.recognitionInvalidChoice"},
    {classification::kCorrectionNotSaved, "native.host.recognitionSaveFailed"},
    {services::kServiceOutage, "native.host.identificationUnavailableBody"},
}};
// A failed save of a correction, as the classifier reports it.
constexpr std::string_view kCorrectionNotSavedKey = "native.host.recognitionSaveFailed";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The "HH:MM" of the paused-identification text, when it is one with a real
// clock time.
std::optional<std::string_view> paused_until(std::string_view text) {
    // The exact length comes first: 40 bytes of prefix, 5 of time and 37 of suffix make 82. It
    // keeps prefix and suffix from overlapping and guarantees the five characters indexed below.
    if (text.size() != kPausedPrefix.size() + 5 + kPausedSuffix.size() ||
        !text.starts_with(kPausedPrefix) || !text.ends_with(kPausedSuffix)) {
        return std::nullopt;
    }
    const std::string_view time = text.substr(kPausedPrefix.size(), 5);
    if (!is_digit(time[0]) || !is_digit(time[1]) || time[2] != ':' || !is_digit(time[3]) ||
        !is_digit(time[4])) {
        return std::nullopt;
    }
    // For "09:30" this gives hour 9 and minute 30, which pass; "24:00" and "12:60" have the right
    // shape but are refused.
    const int hour = (time[0] - '0') * 10 + (time[1] - '0');
    const int minute = (time[3] - '0') * 10 + (time[4] - '0');
    if (hour >= 24 || minute >= 60)
        return std::nullopt;
    // The result is a view into `text`, so it must not outlive the caller's string.
    return time;
}

// The locale text of `key`, or nothing when no table has it.
std::optional<std::string> lookup(Language language, std::string_view key,
                                  std::initializer_list<resources::Placeholder> pairs = {}) {
    resources::LocalizedText answer = resources::localize(language, key, pairs);
    // Turns the missing-key answer into nothing, so callers can keep their English text and do not
    // show the bare key.
    if (answer.kind == resources::LocalizedText::Kind::MissingKey)
        return std::nullopt;
    return std::move(answer.text);
}

void localize_in_place(Language language, base::Text& text) {
    // Only the sentence is replaced; the id stays, so the text can still be recognized by its key.
    text.sentence = localize_host_text(language, text);
}

void localize_in_place(Language language, std::optional<base::Text>& text) {
    if (text)
        localize_in_place(language, *text);
}

void localize_standings(Language language, host::StandingsLoaded& standings) {
    constexpr std::string_view kUpdated = "Updated ";
    if (standings.updated_text.starts_with(kUpdated)) {
        // `rest` is a named string because the placeholder holds just a view of it, which must
        // stay valid during the lookup. From "Updated 14:05" it takes "14:05", which the locale
        // text can place where its grammar needs it.
        const std::string rest = standings.updated_text.substr(kUpdated.size());
        if (auto text = lookup(language, "native.host.updatedAt", {{"updated", rest}}))
            standings.updated_text = std::move(*text);
    }
    // The number is taken from the player's own row and not parsed out of the English text.
    // Without such a row the existing text is kept.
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
    // Rows are changed after the rank is read. An unknown region, or one without a locale text,
    // keeps its name.
    for (host::StandingsRow& row : standings.rows) {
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
            // The check is made at compile time for each alternative, so those without a `text`
            // member compile to nothing and pass through unchanged.
            if constexpr (requires { alternative.text; })
                localize_in_place(language, alternative.text);
        },
        state);
}

void localize_recognition(Language language, host::RecognitionSection& recognition) {
    auto* loaded = std::get_if<host::RecognitionLoaded>(&recognition);
    // A loaded section has its texts in `note` and in the optional correction notice, so it is
    // handled apart from the alternatives that carry a single `text`.
    if (loaded == nullptr) {
        localize_state_text(language, recognition);
        return;
    }
    localize_in_place(language, loaded->note);
    if (loaded->correction_notice)
        localize_in_place(language, loaded->correction_notice->message);
}

}  // namespace

std::optional<std::string_view> region_name_key(std::string_view name) {
    for (const TextKey& entry : kRegionNames) {
        if (entry.text == name)
            return entry.key;
    }
    return std::nullopt;
}

std::string localize_host_text(Language language, const base::Text& text) {
    if (text.id.empty())
        return text.sentence;
    std::optional<std::string> answer;
    // The paused text needs its clock time carried over into the translation. When no valid time
    // can be read, no lookup is made and the original sentence is returned, which avoids showing
    // an unfilled placeholder.
    if (text.id == kPausedKey) {
        if (auto time = paused_until(text.sentence))
            answer = lookup(language, kPausedKey, {{"time", *time}});
    } else {
        answer = lookup(language, text.id);
    }
    return answer ? std::move(*answer) : text.sentence;
}

base::Text core_text(std::string sentence) {
    // Whole-sentence matches are tried first, then the two sentences that are assembled from
    // parts.
    for (const base::Sentence& known : kCoreSentences) {
        if (sentence == known.english)
            return known;
    }
    // Accepts the failed-save sentence directly followed by the tracking sentence. The sum of both
    // lengths rules out anything between them, so extra details are not lost by a translation that
    // does not contain them.
    if (sentence.size() == classification::kCorrectionNotSaved.size() +
                               classification::kTrackingUnaffected.size() &&
        sentence.starts_with(classification::kCorrectionNotSaved) &&
        sentence.ends_with(classification::kTrackingUnaffected)) {
        return {std::move(sentence), kCorrectionNotSavedKey};
    }
    if (paused_until(sentence))
        return {std::move(sentence), kPausedKey};
    // A sentence that is not recognized gets no key, and `localize_host_text` will hand it back as
    // it is.
    return sentence;
}

std::optional<base::Text> core_text(std::optional<std::string> sentence) {
    if (!sentence)
        return std::nullopt;
    return core_text(std::move(*sentence));
}

void localize_snapshot_texts(host::HostViewState& snapshot) {
    const Language language = snapshot.preferences.language;
    // Tracking diagnostics appended to a notice leave it as it is: the
    // locale text would drop them.
    if (snapshot.notice &&
        snapshot.notice->sentence.find(host::kDiagnosticsSeparator) == std::string::npos)
        localize_in_place(language, snapshot.notice);
    localize_in_place(language, snapshot.connection_text);
    localize_state_text(language, snapshot.playtime);
    localize_state_text(language, snapshot.workouts);
    localize_state_text(language, snapshot.standings);
    localize_recognition(language, snapshot.recognition);
    localize_in_place(language, snapshot.account.message);
    if (snapshot.recognition_status)
        localize_in_place(language, snapshot.recognition_status->detail);
    // The loaded standings build their texts from numbers and names instead of from a keyed
    // sentence, so they need this separate step.
    if (auto* loaded = std::get_if<host::StandingsLoaded>(&snapshot.standings))
        localize_standings(language, *loaded);
}

base::Status save_language(local_store::LocalStore& store, Language language) {
    // Both rows are written for each choice, so the earlier language is cleared: Portuguese gives
    // 1 and 0, Vietnamese 0 and 1, and English 0 and 0. Writing just the chosen row could leave
    // both set.
    const local_store::SettingRow rows[] = {
        {std::string(local_store::setting_keys::kLanguagePt),
         language == Language::Portuguese ? 1 : 0},
        {std::string(local_store::setting_keys::kLanguageVi),
         language == Language::Vietnamese ? 1 : 0},
    };
    return store.write_settings(rows);
}

}  // namespace localization
