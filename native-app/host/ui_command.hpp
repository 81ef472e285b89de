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

namespace host {

struct UiCommand {
    struct RefreshOverview {};
    struct Refresh {
        std::uint8_t manual = 0;  // 1: the user pressed a retry button
    };
    struct LoadStandings {
        std::uint8_t metric = 0;
    };
    struct LoadOlderWorkouts {
        std::uint64_t cursor = 0;
    };
    struct StopSession {
        std::string session_text;
    };
    struct ResumeTracking {};
    struct CorrectRecognition {
        std::uint8_t choice = 0;
        ApplicationKey app_key;
    };
    struct SetOpenAtLogin {
        std::uint8_t enabled = 0;
    };
    struct SetTheme {
        std::uint8_t choice = 0;  // 0 system, 1 light, 2 dark
        std::uint64_t sequence = 0;
    };
    struct SetLanguage {
        std::uint8_t language = 0;  // 0 English, 1 Portuguese (Brazil), 2 Vietnamese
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
        std::uint8_t provider = 0;  // 0 Google, 1 Riot, 2 Apple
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
        std::uint8_t action = 0;  // 0 take the available update, 1 install the ready one
    };
    struct SetWalkingPadSharing {
        std::uint8_t enabled = 0;
        std::uint64_t sharing_account = 0;
        std::string account_id;
    };

    // The alternatives in tag order: the tag is the host's routing key.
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
