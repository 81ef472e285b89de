/*
 * Guards the host's view state record against members that change type, go missing from
 * comparisons or start with the wrong value. The first test ties the record's shape to a fixed
 * list at compile time. `members` then pairs each member's name with a comparison of its own, and
 * `differing` uses that list to say which members set two states apart. The later tests build
 * initial states or altered copies and check them against both the record's own equality and those
 * names. A new member therefore needs a place in the binding, in `members` and in the table of
 * changes.
 */
#include "native-app/host/view_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {
namespace view_state_test {

using host::HostViewState;

// Every member, in declaration order: the record has exactly these, so a
// member added without being placed here (and so without being looked at
// by the window's comparisons below) fails to compile.
TEST(HostViewStateRecord, HasItsMembersInOrder) {
    HostViewState state;
    // The names bind by position and need not match the fields: `announcement` is
    // `update_announcement`, `status` is `recognition_status` and `artwork` is
    // `standings_artwork`. Two members that trade places are caught by the type checks that
    // follow.
    auto& [announcement, status, session, playtime, days, workouts, standings, account, preferences,
           connection, connection_text, heart_rate, walking_pad, report, update, notice,
           recognition, artwork] = state;
    // For a structured binding, `decltype` gives the member's declared type without a reference,
    // even though the binding is `auto&`.
    static_assert(std::is_same_v<decltype(announcement), bool>);
    static_assert(std::is_same_v<decltype(status), std::optional<host::RecognitionStatusView>>);
    static_assert(std::is_same_v<decltype(session), std::optional<host::CurrentSessionView>>);
    static_assert(std::is_same_v<decltype(playtime), host::PlaytimeState>);
    static_assert(std::is_same_v<decltype(days), std::vector<host::PlaytimeDay>>);
    static_assert(std::is_same_v<decltype(workouts), host::WorkoutsState>);
    static_assert(std::is_same_v<decltype(standings), host::StandingsState>);
    static_assert(std::is_same_v<decltype(account), host::AccountPanel>);
    static_assert(std::is_same_v<decltype(preferences), host::Preferences>);
    static_assert(std::is_same_v<decltype(connection), host::ConnectionState>);
    static_assert(std::is_same_v<decltype(connection_text), base::Text>);
    static_assert(std::is_same_v<decltype(heart_rate), host::HeartRateSection>);
    static_assert(std::is_same_v<decltype(walking_pad), host::WalkingPadSection>);
    static_assert(std::is_same_v<decltype(report), host::ReportStatus>);
    static_assert(std::is_same_v<decltype(update), std::optional<host::UpdateStatusView>>);
    static_assert(std::is_same_v<decltype(notice), std::optional<base::Text>>);
    static_assert(std::is_same_v<decltype(recognition), host::RecognitionSection>);
    static_assert(
        std::is_same_v<decltype(artwork), host::SharedMap<host::ArtworkKey, host::SharedImage>>);
    // The states hold only the alternatives the host enters.
    static_assert(std::is_same_v<host::PlaytimeState,
                                 std::variant<host::PlaytimeLoading, host::PlaytimeRows,
                                              host::PlaytimeEmpty, host::PlaytimeFailed>>);
    static_assert(
        std::is_same_v<
            host::OnboardingState,
            std::variant<host::OnboardingPending, host::OnboardingKnown, host::OnboardingFailed>>);
    static_assert(std::is_same_v<host::RecognitionSection,
                                 std::variant<host::RecognitionLoading, host::RecognitionLoaded,
                                              host::RecognitionFailed>>);
    // Here and in the next check only one position is fixed: index 2 is the third alternative and
    // index 3 the fourth. Inserting an alternative ahead of it fails to compile.
    static_assert(
        std::is_same_v<std::variant_alternative_t<2, host::StandingsState>, host::StandingsLoaded>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<3, host::UpdateStatusView>, host::UpdateWaiting>);
}

// One entry of the comparison list. The name is the text that expected sets and failure messages
// use, so it must match the spelling in the tests below.
struct Member {
    const char* name;
    // `std::function` lets lambdas of different types, one for each field, sit in the same vector.
    std::function<bool(const HostViewState&, const HostViewState&)> same;
};

// `field` is a pointer to member given as a template argument, so the lambda needs no capture and
// every instantiation compares just its own field.
template <auto field>
Member member(const char* name) {
    return {name,
            [](const HostViewState& a, const HostViewState& b) { return a.*field == b.*field; }};
}

// Kept by hand, and the compiler does not notice an omission: a member left out here would never
// be named by `differing`, even when the record's own equality sees the change. The order does not
// matter, since the names end up in a set.
std::vector<Member> members() {
    using S = HostViewState;
    return {member<&S::update_announcement>("update_announcement"),
            member<&S::recognition_status>("recognition_status"),
            member<&S::current_session>("current_session"),
            member<&S::playtime>("playtime"),
            member<&S::playtime_days>("playtime_days"),
            member<&S::workouts>("workouts"),
            member<&S::standings>("standings"),
            member<&S::account>("account"),
            member<&S::preferences>("preferences"),
            member<&S::connection>("connection"),
            member<&S::connection_text>("connection_text"),
            member<&S::heart_rate>("heart_rate"),
            member<&S::walking_pad>("walking_pad"),
            member<&S::report>("report"),
            member<&S::update_status>("update_status"),
            member<&S::notice>("notice"),
            member<&S::recognition>("recognition"),
            member<&S::standings_artwork>("standings_artwork")};
}

// Gives an empty set when all listed members are equal. It does not use the record's own equality,
// so the two can be checked against each other.
std::set<std::string> differing(const HostViewState& a, const HostViewState& b) {
    std::set<std::string> names;
    for (const Member& m : members()) {
        if (!m.same(a, b))
            names.insert(m.name);
    }
    return names;
}

TEST(HostViewStateInitial, OfflineDiffersOnlyWhereThePreviewDoes) {
    const HostViewState online = HostViewState::initial(true);
    const HostViewState offline = HostViewState::initial(false);
    // An exact set works both ways: these six must differ, and every other listed member must be
    // the same online and offline.
    EXPECT_EQ(differing(online, offline),
              (std::set<std::string>{"workouts", "standings", "account", "connection",
                                     "connection_text", "notice"}));
    // Puts the online phase and message into a copy of the offline account; if the result equals
    // the online account, no other field differs.
    host::AccountPanel account = offline.account;
    account.phase = online.account.phase;
    account.message = online.account.message;
    EXPECT_EQ(account, online.account);  // only the phase and the message

    // Playtime is not in the set above, so checking the online value settles the offline one too.
    // The same goes for the preferences and recognition checks further down.
    EXPECT_EQ(online.playtime,
              host::PlaytimeState{host::PlaytimeLoading{"Loading local playtime…"}});
    EXPECT_EQ(online.workouts,
              host::WorkoutsState{host::WorkoutsMessage{"Sign in to view validated workouts."}});
    EXPECT_EQ(
        offline.workouts,
        host::WorkoutsState{host::WorkoutsMessage{"Validated workouts require online mode."}});
    EXPECT_EQ(online.standings, host::StandingsState{host::StandingsMessage{
                                    "Open standings to load the public leaderboard."}});
    EXPECT_EQ(offline.standings, host::StandingsState{host::StandingsMessage{
                                     "Standings are unavailable in offline preview mode."}});
    EXPECT_EQ(online.connection, host::ConnectionState::Checking);
    EXPECT_EQ(online.connection_text, "Checking production…");
    EXPECT_EQ(offline.connection, host::ConnectionState::OfflinePreview);
    EXPECT_EQ(offline.connection_text, "Offline preview · server access disabled");
    EXPECT_EQ(online.account.phase, host::AccountPhase::SignedOut);
    EXPECT_FALSE(online.account.message);
    EXPECT_FALSE(online.notice);
    // One sentence serves both the account message and the notice offline, and the two must not
    // drift apart.
    const std::string sentence =
        "Native Preview is offline. Server standings, fitness history, and sign-in are "
        "unavailable.";
    EXPECT_EQ(offline.account.phase, host::AccountPhase::OfflinePreview);
    EXPECT_EQ(offline.account.message, sentence);
    EXPECT_EQ(offline.notice, sentence);
    EXPECT_EQ(online.preferences.onboarding, host::OnboardingState{host::OnboardingPending{""}});
    EXPECT_TRUE(online.preferences.explicit_dark);
    EXPECT_EQ(online.recognition,
              host::RecognitionSection{host::RecognitionLoading{"Checking recognized games…"}});
    // The `||` is true as soon as one optional is set, so this demands that all three start empty.
    EXPECT_FALSE(online.recognition_status || online.current_session || online.update_status);
}

host::CurrentSessionView running_session() {
    host::CurrentSessionView session;
    session.app_name = "game.exe";
    session.title = "Game";
    // The clock has to be set because two of the changes below reach through it. It starts from
    // {5, 0} elapsed and an anchor at 100 seconds, and each change moves one of the two by a
    // single nanosecond.
    session.clock = host::SessionClockAnchor{{5, 0}, base::MonoTime{std::chrono::seconds{100}}};
    return session;
}

// Each change below touches one member; the record must see every one.
TEST(HostViewStateEquality, EveryMemberTakesPart) {
    using Change = std::function<void(HostViewState&)>;
    // The name beside each change is the only one `differing` may return for it. `current_session`
    // appears three times to show that equality reaches the nested clock fields and the icon, not
    // merely whether a session is present.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"update_announcement", [](HostViewState& s) { s.update_announcement = true; }},
        {"recognition_status",
         [](HostViewState& s) { s.recognition_status->detail = "A tracking control is busy."; }},
        {"current_session",
         [](HostViewState& s) { s.current_session->clock->elapsed_at_anchor.nanos = 1; }},
        {"current_session",
         [](HostViewState& s) { s.current_session->clock->anchor += std::chrono::nanoseconds{1}; }},
        {"current_session",
         [](HostViewState& s) { s.current_session->icon = host::SharedImage("x"); }},
        {"playtime", [](HostViewState& s) { s.playtime = host::PlaytimeRows{}; }},
        {"playtime_days", [](HostViewState& s) { s.playtime_days.emplace_back(); }},
        {"workouts",
         [](HostViewState& s) {
             // The base state holds a message here, so this change switches to another alternative
             // of the variant.
             s.workouts = host::WorkoutsLoaded{{}, 3};
         }},
        {"standings", [](HostViewState& s) { s.standings = host::StandingsLoading{"…"}; }},
        {"account", [](HostViewState& s) { s.account.code_sent_to = "a@b.c"; }},
        {"preferences", [](HostViewState& s) { s.preferences.theme_sequence = 1; }},
        {"connection", [](HostViewState& s) { s.connection = host::ConnectionState::Failed; }},
        {"connection_text", [](HostViewState& s) { s.connection_text.sentence += "."; }},
        {"heart_rate", [](HostViewState& s) { s.heart_rate.bpm = 90; }},
        {"walking_pad",
         [](HostViewState& s) {
             s.walking_pad.session_steps = host::SharedMap<std::string, host::SessionSteps>(
                 {{"s1", host::SessionSteps{10, false, true}}});
         }},
        {"report", [](HostViewState& s) { s.report.state = host::ReportFailed{"no"}; }},
        {"update_status", [](HostViewState& s) { s.update_status = host::UpdateAvailable{"1.0"}; }},
        {"notice", [](HostViewState& s) { s.notice = "Tracking control: x"; }},
        {"recognition", [](HostViewState& s) { s.recognition = host::RecognitionLoaded{}; }},
        {"standings_artwork",
         [](HostViewState& s) {
             s.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
                 {{host::RankCrestArtwork{"GOLD"}, host::SharedImage("png")}});
         }},
    };
    HostViewState base = HostViewState::initial(true);
    // `initial` leaves this member and the current session empty, and some changes write through
    // them with `->`. Both must be filled before the loop, or those changes would dereference an
    // empty optional.
    base.recognition_status =
        host::RecognitionStatusView{true, false, host::TrackingStatus::Tracking, std::nullopt};
    base.current_session = running_session();
    const HostViewState copy = base;
    // An untouched copy has to be equal first; otherwise the inequalities in the loop would prove
    // nothing.
    ASSERT_EQ(copy, base);
    for (const auto& [name, change] : changes) {
        // A fresh copy for each row keeps changes from piling up, so a difference can come only
        // from the row at hand.
        HostViewState changed = base;
        change(changed);
        // This asks the record's own equality, while the next line asks the hand-kept list. A
        // member ignored by the record fails here, and one absent from the list, or a change that
        // spills into a second member, fails there.
        EXPECT_NE(changed, base) << name;
        EXPECT_EQ(differing(changed, base), std::set<std::string>{name}) << name;
    }
}

TEST(HostViewStateEquality, SharedPartsEqualByContent) {
    const host::SharedImage icon("data:image/png;base64,AAAA");
    // Built separately from the same text, so it has equal content but its own storage; `copy`
    // shares storage with `icon`.
    const host::SharedImage same_bytes("data:image/png;base64,AAAA");
    const host::SharedImage copy = icon;
    EXPECT_TRUE(copy.shares_with(icon));
    EXPECT_FALSE(same_bytes.shares_with(icon));
    EXPECT_EQ(same_bytes, icon);
    // The texts differ only in the last character, so a comparison of length or prefix would not
    // be enough.
    EXPECT_NE(host::SharedImage("data:image/png;base64,AAAB"), icon);

    HostViewState a;
    HostViewState b;
    a.walking_pad.session_steps =
        host::SharedMap<std::string, host::SessionSteps>({{"s1", {12, true, false}}});
    b.walking_pad.session_steps =
        host::SharedMap<std::string, host::SessionSteps>({{"s1", {12, true, false}}});
    // Confirms that the two maps are separate, so the equality on the next line has to come from
    // their content.
    EXPECT_FALSE(a.walking_pad.session_steps.shares_with(b.walking_pad.session_steps));
    EXPECT_EQ(a, b);
    // Copying the whole record shares the map instead of duplicating its entries.
    const HostViewState clone = a;
    EXPECT_TRUE(clone.walking_pad.session_steps.shares_with(a.walking_pad.session_steps));
    EXPECT_EQ(clone, a);
    // Same key and same count of 12, with one flag turned from true to false: equality must look
    // at each entry's values and not stop at the keys.
    b.walking_pad.session_steps =
        host::SharedMap<std::string, host::SessionSteps>({{"s1", {12, false, false}}});
    EXPECT_NE(a, b);
}

TEST(HostViewStateEquality, UpdateOffersCompareKindAndMembers) {
    using host::UpdateStatusView;
    EXPECT_EQ(UpdateStatusView{host::UpdateAvailable{"1.2"}},
              UpdateStatusView{host::UpdateAvailable{"1.2"}});
    // The same kind and version with 10 against 11, so a step in the number alone makes the states
    // unequal.
    EXPECT_NE(UpdateStatusView(host::UpdateDownloading{"1.2", 10}),
              UpdateStatusView(host::UpdateDownloading{"1.2", 11}));
    // Both hold "1.2" and true, so only the alternative tells them apart; `std::variant` treats
    // different alternatives as unequal whatever they contain.
    EXPECT_NE(UpdateStatusView(host::UpdateReady{"1.2", true}),
              UpdateStatusView(host::UpdateWaiting{"1.2", true}));
    // Here the alternative and the version agree, and the flag alone has to make the difference.
    EXPECT_NE(UpdateStatusView(host::UpdateReady{"1.2", true}),
              UpdateStatusView(host::UpdateReady{"1.2", false}));
}

}  // namespace view_state_test
}  // namespace
