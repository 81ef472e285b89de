// The sign-in callback URL and the launch request of a later launch.
//
// Owns `SignInCallback`, the validated callback URL held by value, and
// `LaunchRequest`, what a later launch asks the running instance to do.
// Called by command-line parsing and start-up (main), the launch hand-over
// server (instance) and the open-URL handler on the UI thread. Pure
// functions: no locks, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"

namespace main {
struct LaunchOptions;
struct LaunchInputs;
class LaunchRoutine;
}  // namespace main

namespace lib {

// Everything a browser hands back starts with these bytes, case-sensitive.
inline constexpr std::string_view kCallbackPrefix = "com.walkora.desktop://auth/callback#token=";
inline constexpr std::size_t kCallbackCapacity = 2048;
inline constexpr std::size_t kMaxTokenBytes = 1024;
inline constexpr std::string_view kInvalidCallback = "Invalid sign-in callback.";

// A validated sign-in callback URL: a fixed 2048-byte text buffer followed
// by a 16-bit length, so it travels through channels and hand-overs without
// a separate allocation. Only `validate_sign_in_callback` builds one, so the
// text always follows the callback syntax.
class SignInCallback {
  public:
    // The first `length` bytes of the buffer.
    std::string_view as_text() const;
    // An owned copy of the same bytes, for the account services.
    std::string to_owned_text() const;

    friend bool operator==(const SignInCallback&, const SignInCallback&) = default;

  private:
    friend base::Result<SignInCallback> validate_sign_in_callback(std::string text);
    SignInCallback() = default;

    std::array<char, kCallbackCapacity> text_{};  // zero after the text
    std::uint16_t length_ = 0;
};

// Checks `text` against the callback syntax: the prefix, then a token of 1 to
// 1024 bytes of [A-Za-z0-9_=-], then nothing. Every refusal is the one
// sentence "Invalid sign-in callback.".
base::Result<SignInCallback> validate_sign_in_callback(std::string text);

// What a later launch hands to the running instance.
class LaunchRequest {
  public:
    enum class Kind : std::uint8_t { Open = 0, Probe = 1, Callback = 2 };

    // Show the main window.
    static LaunchRequest open() { return LaunchRequest(Kind::Open, nullptr); }
    // Only confirm that the instance is alive (a launch at login).
    static LaunchRequest probe() { return LaunchRequest(Kind::Probe, nullptr); }
    // Pass a sign-in callback on; the request holds its own boxed copy.
    static LaunchRequest callback(const SignInCallback& callback) {
        return LaunchRequest(Kind::Callback, std::make_unique<SignInCallback>(callback));
    }

    Kind kind() const { return kind_; }
    // The variant's number on the hand-over wire.
    std::uint8_t number() const { return static_cast<std::uint8_t>(kind_); }
    // The callback of a `Kind::Callback` request; null for the other kinds.
    const SignInCallback* sign_in_callback() const { return callback_.get(); }
    // Moves the boxed callback out (null for the other kinds).
    std::unique_ptr<SignInCallback> take_sign_in_callback() { return std::move(callback_); }

  private:
    LaunchRequest(Kind kind, std::unique_ptr<SignInCallback> callback)
        : kind_(kind), callback_(std::move(callback)) {}

    Kind kind_;
    std::unique_ptr<SignInCallback> callback_;
};

inline constexpr std::string_view kLaunchCallbackEnter = "Native launch callback: enter";
inline constexpr std::string_view kLaunchCallbackExit = "Native launch callback: exit";

// The event loop's launch callback: queues the launch routine on the UI
// thread and returns at once. A smoke run (`smoke_directory_set`: the smoke
// folder variable is set) reports entering and leaving on standard output.
// UI thread.
void run_launch_callback(main::LaunchRoutine& routine, main::LaunchInputs inputs,
                         bool smoke_directory_set);

// This launch's request: the command line's callback when it holds one,
// else a probe for a launch at login ("--autostart"), else a plain open.
LaunchRequest take_launch_callback(const main::LaunchOptions& options);

}  // namespace lib
