// The command groups that the worker's command handling hands whole
// commands to: the recognition correction, the preferences and launch at
// login, the sign-in and account commands, and the problem report with the
// walking-pad sharing change. Each runs one queued command to its end on the
// worker and publishes its outcome through the writers; the generation is
// the account generation the window stamped on the command.
//
// Threads: the worker task only, one command at a time.
#pragma once

#include <cstdint>

#include "native-app/host/ui_command.hpp"
#include "native-app/host/worker_context.hpp"
#include "native-core/runtime/runtime.hpp"

namespace host {

// CorrectRecognition.
rt::Task<> handle_correction_command(WorkerContext& context, UiCommand command,
                                     std::uint64_t dispatch_generation);

// SetOpenAtLogin, SetTheme, SetLanguage and CompleteOnboarding.
rt::Task<> handle_preference_command(WorkerContext& context, UiCommand command,
                                     std::uint64_t dispatch_generation);

// The sign-in and account commands, and the device commands that the
// window never queues (they end here without a request).
rt::Task<> handle_account_command(WorkerContext& context, UiCommand command,
                                  std::uint64_t dispatch_generation);

// SubmitFeedback and SetWalkingPadSharing.
rt::Task<> handle_report_or_sharing_command(WorkerContext& context, UiCommand command,
                                            std::uint64_t dispatch_generation);

}  // namespace host
