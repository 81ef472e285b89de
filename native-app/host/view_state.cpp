/*
 * Builds the record a host starts with, so that the window has sentences to draw before any work
 * reports. `online` chooses between the signed-out and the offline wording; fields not set here
 * keep their declared defaults.
 */
#include "native-app/host/view_state.hpp"

namespace host {

HostViewState HostViewState::initial(bool online) {
    HostViewState state;
    state.playtime = PlaytimeLoading{base::Text(kLoadingPlaytime)};
    state.workouts =
        WorkoutsMessage{base::Text(online ? kSignInForWorkouts : kWorkoutsRequireOnline)};
    state.standings = StandingsMessage{base::Text(online ? kOpenStandings : kOfflineStandings)};
    state.preferences.onboarding = OnboardingPending{};
    state.recognition = RecognitionLoading{base::Text(kCheckingGames)};
    if (online) {
        state.account.phase = AccountPhase::SignedOut;
        state.connection = ConnectionState::Checking;
        state.connection_text = base::Text(kCheckingProduction);
    } else {
        // The offline sentence goes to both the account panel and the global notice; online, both
        // start empty.
        state.account.phase = AccountPhase::OfflinePreview;
        state.account.message = base::Text(kOfflineNotice);
        state.connection = ConnectionState::OfflinePreview;
        state.connection_text = base::Text(kOfflineConnection);
        state.notice = base::Text(kOfflineNotice);
    }
    return state;
}

}  // namespace host
