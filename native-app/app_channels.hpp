// The two app channels that carry work to the UI thread.
//
// `app_commands` carries one-byte `AppCommand` codes from the tray, the
// host, the update tasks, the smoke driver and the quit signals to the UI
// thread; `launch_requests` carries what later launches hand over (an
// optional sign-in callback; none means "show the main window"). Both are
// bounded to 8. Senders are shared across threads; each receiver belongs to
// one UI-thread task.
//
// Senders use three operations of the runtime's bounded channel: `try_send`
// never waits and fails when the channel is full or closed; `force_push`
// displaces the oldest queued entry when full (the quit code and the launch
// server use it); `send` waits for room (the host and the smoke driver).
// `is_closed` tells the launch server that the UI side is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "native-app/host/app_commands.hpp"
#include "native-app/lib.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace app_channels {

using AppCommand = host::AppCommand;

inline constexpr std::size_t kAppChannelCapacity = 8;

using AppCommandSender = host::AppCommandSender;
using AppCommandReceiver = host::AppCommandReceiver;

// One entry of `launch_requests`: a boxed callback, or none for a plain
// request to show the main window.
using LaunchEntry = std::unique_ptr<lib::SignInCallback>;
using LaunchRequestSender = rt::Sender<LaunchEntry>;
using LaunchRequestReceiver = rt::Receiver<LaunchEntry>;

inline std::pair<AppCommandSender, AppCommandReceiver> make_app_commands() {
    return rt::channel<AppCommand>(kAppChannelCapacity);
}

inline std::pair<LaunchRequestSender, LaunchRequestReceiver> make_launch_requests() {
    return rt::channel<LaunchEntry>(kAppChannelCapacity);
}

}  // namespace app_channels
