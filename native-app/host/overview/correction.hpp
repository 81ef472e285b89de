// The recognition correction: the user says an application the window
// listed is a game, is not a game, or takes an earlier correction back.
// Corrections are kept per signed-in account, so the command proves at
// each step that the account it started under is still the signed-in one,
// and it refuses an application whose identity cannot be computed
// reliably. On success the running instances of that application are
// relabelled in the discovered list at once, and the tracker takes the new
// results.
//
// Threads: the worker task. The process is described on the blocking pool
// before any lock is taken. Locks, in order: recognition's asynchronous
// lock (held across the waits from the second identity read to the end),
// then, inside one blocking job, the services' shutdown lock and the
// discovered list's lock; released in the reverse order on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "native-app/host/view_state.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/classification/evidence.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"

namespace host {

inline constexpr base::Sentence kCorrectionAccountChanged{
    "Account changed. Review the app again before saving this correction.",
    "native.host.accountChangedSavingRecognition"};
inline constexpr base::Sentence kCorrectionSignIn{"Sign in to save an account-local confirmation.",
                                                  "native.host.recognitionNeedsAccount"};
inline constexpr base::Sentence kProcessChanged{
    "This process changed or is unavailable. Refresh and retry.",
    "native.host.recognitionProcessChanged"};
inline constexpr base::Sentence kObservationUnavailable{"Application observation unavailable.",
                                                        "native.host.recognitionObservationFailed"};
inline constexpr base::Sentence kNoStableIdentity{
    "This app cannot be remembered reliably. Keep the game open, refresh, and try again.",
    "native.host.recognitionUnstableIdentity"};
inline constexpr base::Sentence kHelperNotGame{
    "This app is a launcher or helper, so it cannot be tracked as a game.",
    "native.host.recognitionHelper"};
inline constexpr base::Sentence kCorrectionRetry{"Account changed. Retry the correction.",
                                                 "native.host.recognitionAccountChanged"};
inline constexpr std::string_view kRefreshRecognition =
    "Account changed. Refresh the game recognition list.";

// The window's choice: 0 game, 1 not a game, 2 undo.
inline constexpr std::uint8_t kCorrectGame = 0;
inline constexpr std::uint8_t kCorrectNotGame = 1;
inline constexpr std::uint8_t kCorrectUndo = 2;

// Relabels the discovered entries of the corrected application: every entry
// with the key's process name, except one with the key's process id but
// another start time (a new process that reuses the id). Each takes the
// explanation adjusted by its own launcher details and the helper veto.
// True when any entry's category or label changed.
bool relabel_discovered(std::vector<classification::DiscoveredApp>& apps, const ApplicationKey& key,
                        const classification::Evidence& explanation,
                        const application_metadata::Metadata& metadata);

// The correction up to its outcome: stored and published (nothing), or the
// sentence. `describe` finds the process of the key on the blocking pool;
// the program's reads the process list.
using DescribeProcess =
    std::function<std::optional<application_metadata::Metadata>(application_metadata::ProcessKey)>;
rt::Task<std::optional<base::Text>> run_correction(services::Handle services, std::uint8_t choice,
                                                   ApplicationKey key, DescribeProcess describe);

}  // namespace host
