// The commands the main window hands to the background host: every user
// intent is one UiCommand, passed by value to the window's command sink.
// A command owns its texts; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-app/host/view_state.hpp"
#include "native-core/auth/oauth/oauth.hpp"

namespace host {

// What the update button asks for: the offered update, or the install of
// the one that is ready or waiting.
enum class UpdateButtonAction : std::uint8_t { TakeAvailable = 0, InstallReady = 1 };

struct UiCommand {
    struct RefreshOverview {};
    struct Refresh {
        bool manual = false;  // the user pressed a retry button
    };
    struct LoadStandings {
        leaderboard::StandingsMetric metric = leaderboard::StandingsMetric::minutes;
    };
    struct LoadOlderWorkouts {
        std::uint64_t cursor = 0;
    };
    struct StopSession {
        std::string upload_id;  // the running session's; a stop of another is refused
    };
    struct ResumeTracking {};
    struct CorrectRecognition {
        std::uint8_t choice = 0;
        ApplicationKey app_key;
    };
    struct SetOpenAtLogin {
        bool enabled = false;
    };
    struct SetTheme {
        Theme choice = Theme::System;
        std::uint64_t sequence = 0;
    };
    struct SetLanguage {
        resources::Language language = resources::Language::English;
    };
    struct SubmitFeedback {
        std::uint64_t request_id = 0;
        std::string message;
    };
    struct CompleteOnboarding {};
    struct SendEmailCode {
        std::string email;
    };
    struct VerifyEmailCode {
        std::string email;
        std::string code;
    };
    struct SignInWithProvider {
        oauth::Provider provider = oauth::Provider::google;
    };
    struct RedeemBrowserCode {
        std::string code;
    };
    struct CancelSignIn {};
    struct ReconnectAccount {};
    struct SignOut {};
    struct CheckConnection {};
    struct ScanHeartRate {};
    struct ConnectHeartRate {
        std::string device_id;
    };
    struct StopHeartRate {};
    struct ScanWalkingPad {};
    struct ConnectWalkingPad {
        std::string device_id;
    };
    struct StopWalkingPad {};
    struct UpdateAction {
        UpdateButtonAction action = UpdateButtonAction::TakeAvailable;
    };
    struct SetWalkingPadSharing {
        bool enabled = false;
        std::uint64_t sharing_account = 0;
        std::string account_id;
    };

    // The alternatives in tag order: a command's tag is its place here, the
    // number tables of commands name it by; the host routes by type.
    using Value =
        std::variant<RefreshOverview, Refresh, LoadStandings, LoadOlderWorkouts, StopSession,
                     ResumeTracking, CorrectRecognition, SetOpenAtLogin, SetTheme, SetLanguage,
                     SubmitFeedback, CompleteOnboarding, SendEmailCode, VerifyEmailCode,
                     SignInWithProvider, RedeemBrowserCode, CancelSignIn, ReconnectAccount, SignOut,
                     CheckConnection, ScanHeartRate, ConnectHeartRate, StopHeartRate,
                     ScanWalkingPad, ConnectWalkingPad, StopWalkingPad, UpdateAction,
                     SetWalkingPadSharing>;

    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, UiCommand> &&
                 std::is_constructible_v<Value, T>)
    UiCommand(T&& command)
        : value(std::forward<T>(command)) {}  // NOLINT: commands convert implicitly

    std::uint8_t tag() const;

    Value value;
};

// A set of command alternatives, asked by type: the host sorts commands by
// what they are, never by their tag numbers.
template <class... Kinds>
struct CommandGroup {
    static bool has(const UiCommand& command) {
        return (std::holds_alternative<Kinds>(command.value) || ...);
    }
};

// The commands that drive the heart-rate strap or the walking pad.
using DeviceCommands = CommandGroup<UiCommand::ScanHeartRate, UiCommand::ConnectHeartRate,
                                    UiCommand::StopHeartRate, UiCommand::ScanWalkingPad,
                                    UiCommand::ConnectWalkingPad, UiCommand::StopWalkingPad>;
// The sign-in and account commands: a device chosen under one account
// never streams into another, so each releases both selections.
using AccountCommands =
    CommandGroup<UiCommand::SendEmailCode, UiCommand::VerifyEmailCode,
                 UiCommand::SignInWithProvider, UiCommand::RedeemBrowserCode,
                 UiCommand::CancelSignIn, UiCommand::ReconnectAccount, UiCommand::SignOut>;
// The account commands that finish or renew a sign-in: the panel turns busy.
using AccountRequests = CommandGroup<UiCommand::VerifyEmailCode, UiCommand::RedeemBrowserCode,
                                     UiCommand::ReconnectAccount>;
// The account commands that start a sign-in.
using SignInStarts = CommandGroup<UiCommand::SendEmailCode, UiCommand::SignInWithProvider>;
// A stop or resume of tracking.
using TrackingControls = CommandGroup<UiCommand::StopSession, UiCommand::ResumeTracking>;
// The commands that only matter while the window shows their result.
using WindowCommands =
    CommandGroup<UiCommand::RefreshOverview, UiCommand::Refresh, UiCommand::LoadStandings,
                 UiCommand::LoadOlderWorkouts, UiCommand::CheckConnection>;
// The preference commands.
using PreferenceCommands = CommandGroup<UiCommand::SetOpenAtLogin, UiCommand::SetTheme,
                                        UiCommand::SetLanguage, UiCommand::CompleteOnboarding>;
// The problem report and the walking-pad sharing change.
using ReportOrSharingCommands =
    CommandGroup<UiCommand::SubmitFeedback, UiCommand::SetWalkingPadSharing>;

// Where the window's commands go: the host's dispatch, and the program's
// version for the settings page. Shared by the root view and every element
// that sends; called on the UI thread only, and returns at once.
class CommandSink {
  public:
    virtual ~CommandSink() = default;
    virtual void dispatch(UiCommand command) = 0;
    virtual std::optional<std::string> version() const = 0;
};

}  // namespace host
