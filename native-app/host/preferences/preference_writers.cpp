/*
 * Turns the outcomes of preference work into changes of the shared view state. Each writer hands
 * `publish` a lambda that edits the record, and none returns a value, so a failure reaches the
 * window as the notice or as an onboarding state. A change in two steps sets a mark first (the
 * busy flag, the pending introduction) and relies on a later call to replace it. Theme outcomes
 * carry a sequence, compared with the stored one, because they may arrive out of order.
 */
#include "native-app/host/preferences/preference_writers.hpp"

namespace host {
namespace {

// The dark appearance follows an explicit choice; the system choice keeps
// the last one.
void choose_theme(Preferences& preferences, Theme theme) {
    preferences.theme = theme;
    // `Dark` then `System` leaves `explicit_dark` true; `Light` then `System` leaves it false.
    // With no explicit choice yet, the field's default, true, stands.
    if (theme == Theme::Light)
        preferences.explicit_dark = false;
    else if (theme == Theme::Dark)
        preferences.explicit_dark = true;
}

}  // namespace

// ---------------------------------------------------------------- window side

void begin_introduction_save(HostCells& host) {
    publish(host, [](HostViewState& state) { state.preferences.onboarding = OnboardingPending{}; });
}

void introduction_not_queued(HostCells& host) {
    publish(host, [](HostViewState& state) {
        state.preferences.onboarding = OnboardingFailed{std::string(kIntroductionNotQueued)};
    });
}

void theme_not_queued(HostCells& host, std::uint64_t sequence) {
    publish(host, [sequence](HostViewState& state) {
        // An equal sequence passes: with 5 stored, 4 is dropped, while 5 or 6 shows the notice and
        // becomes the stored one. The theme itself is left as it was.
        if (sequence < state.preferences.theme_sequence)
            return;
        state.preferences.theme_sequence = sequence;
        state.notice = std::string(kThemeNotQueued);
    });
}

// ---------------------------------------------------------------- preferences

void begin_open_at_login_change(HostCells& host) {
    publish(host, [](HostViewState& state) { state.preferences.open_at_login_busy = true; });
}

void finish_open_at_login_change(HostCells& host, const base::Result<bool>& outcome) {
    publish(host, [&outcome](HostViewState& state) {
        // Cleared on both outcomes, or the mark would outlive a failed change. A failure leaves
        // `open_at_login` at its former value.
        state.preferences.open_at_login_busy = false;
        if (outcome)
            state.preferences.open_at_login = *outcome;
        else
            state.notice = outcome.error();
    });
}

void load_open_at_login_state(HostCells& host, const base::Result<bool>& outcome) {
    publish(host, [&outcome](HostViewState& state) {
        // Set even when the read failed: the flag tells that the read has ended, not that it gave
        // a value.
        state.preferences.open_at_login_available = true;
        if (outcome)
            state.preferences.open_at_login = *outcome;
        else
            state.notice = outcome.error();
    });
}

void apply_theme_result(HostCells& host, const std::optional<std::string>& failure, Theme theme,
                        std::uint64_t sequence) {
    publish(host, [&](HostViewState& state) {
        Preferences& preferences = state.preferences;
        if (failure) {
            // A failure of an older request says nothing about the theme
            // the user chose since.
            if (sequence < preferences.theme_sequence)
                return;
            preferences.theme_sequence = sequence;
            state.notice = *failure;
            return;
        }
        // Keeps the sequence from moving back: with 7 stored, a success of 5 leaves 7, so a later
        // failure of 6 is still dropped.
        preferences.theme_sequence = std::max(preferences.theme_sequence, sequence);
        choose_theme(preferences, theme);
    });
}

void load_preferences(HostCells& host, Theme theme, bool portuguese, bool vietnamese) {
    publish(host, [&](HostViewState& state) {
        choose_theme(state.preferences, theme);
        // Portuguese is tested first, so it wins if both flags are set; with neither set the
        // language is English.
        state.preferences.language = portuguese   ? resources::Language::Portuguese
                                     : vietnamese ? resources::Language::Vietnamese
                                                  : resources::Language::English;
    });
}

void preferences_unreadable(HostCells& host) {
    publish(host, [](HostViewState& state) { state.notice = base::Text(kPreferencesUnreadable); });
}

void apply_language(HostCells& host, resources::Language language) {
    publish(host, [language](HostViewState& state) { state.preferences.language = language; });
}

void language_not_saved(HostCells& host, std::string text) {
    // The text is moved out of the parameter, so the lambda can deliver it only once.
    publish(host, [&text](HostViewState& state) { state.notice = std::move(text); });
}

void finish_introduction_save(HostCells& host, const std::optional<std::string>& failure) {
    publish(host, [&failure](HostViewState& state) {
        if (failure)
            state.preferences.onboarding = OnboardingFailed{*failure};
        else
            state.preferences.onboarding = OnboardingKnown{true};
    });
}

void load_onboarding_state(HostCells& host, const base::Result<std::optional<bool>>& row) {
    // A failed read, an absent flag and a stored false all become false; only a stored true counts
    // as complete. `row` is tested first because a failed result has no value to ask.
    const bool complete = row && row->value_or(false);
    publish(host, [complete](HostViewState& state) {
        state.preferences.onboarding = OnboardingKnown{complete};
    });
}

void onboarding_state_unavailable(HostCells& host) {
    publish(host,
            [](HostViewState& state) { state.preferences.onboarding = OnboardingKnown{false}; });
}

}  // namespace host
