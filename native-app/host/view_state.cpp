#include "native-app/host/view_state.hpp"

namespace host {

HostViewState HostViewState::initial(bool online) {
    HostViewState state;
    state.playtime = PlaytimeLoading{std::string(kLoadingPlaytime)};
    state.workouts =
        WorkoutsMessage{std::string(online ? kSignInForWorkouts : kWorkoutsRequireOnline)};
    state.standings = StandingsMessage{std::string(online ? kOpenStandings : kOfflineStandings)};
    state.preferences.onboarding = OnboardingPending{};
    state.recognition = RecognitionLoading{std::string(kCheckingGames)};
    if (online) {
        state.account.phase = AccountPhase::SignedOut;
        state.connection = ConnectionState::Checking;
        state.connection_text = std::string(kCheckingProduction);
    } else {
        state.account.phase = AccountPhase::OfflinePreview;
        state.account.message = std::string(kOfflineNotice);
        state.connection = ConnectionState::OfflinePreview;
        state.connection_text = std::string(kOfflineConnection);
        state.notice = std::string(kOfflineNotice);
    }
    return state;
}

}  // namespace host
