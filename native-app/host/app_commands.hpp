// The one-byte codes of `app_commands`, the bounded channel that carries
// work to the UI thread (the tray, the update tasks, the quit signals and
// the host send on it; the shell reads it). The codes live here, below the
// shell, because the host sends two of them: the update button's actions.
#pragma once

#include <cstdint>

#include "native-core/runtime/channels.hpp"

namespace host {

enum class AppCommand : std::uint8_t {
    SetPolicyManual = 0,
    SetPolicyAskFirst = 1,
    SetPolicyAutomatic = 2,
    SetPolicyNever = 3,
    ShowMainWindow = 4,
    CloseAllWindows = 5,
    CheckForUpdates = 6,
    UpdateButtonAvailable = 7,
    UpdateButtonReady = 8,
    InstallWhenIdle = 9,
    // 10 is not assigned.
    Quit = 11,
};

using AppCommandSender = rt::Sender<AppCommand>;
using AppCommandReceiver = rt::Receiver<AppCommand>;

}  // namespace host
