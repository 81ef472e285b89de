// The step-bridge writer: keeps the game add-on's step payloads up to date
// while the program runs. Started once by `NativeHost::start_step_bridge`
// when start-up names an add-on folder; never restarted.
//
//   opening ──open failed──▶ ended (first standard-error line)
//      │
//      ▼
//   waiting ◀──────────────────────────────┐
//      │ tick of the manifest's interval,  │ nothing due
//      │ or a change of the pad's state    │
//      ▼                                   │
//   deciding ──────────────────────────────┤
//      │ first decision, Live ↔ not Live,  │
//      │ a new pad generation, or due      │
//      ▼                                   │
//   publishing ──written, or a clock before 1970 (that payload skipped)
//      │
//      └──any other failure──▶ ended (second standard-error line)
//
// The pad's steps are shown only for the account that connected it: the
// selection owner must hold the current account generation, read before
// and after the owner cell, and the write job checks that again together
// with the pad's session; otherwise the payload says Disconnected with no
// steps (available false). The pad state is held weakly: once the host
// drops it the writer ends at its next wake-up, silently, and the
// publisher's lock on the add-on folder goes with it.
//
// Threads: one task on the runtime's workers; opening and each write run
// on the blocking pool, one at a time, and the publisher belongs to exactly
// one of them or the task. Locks: the owner cell, only to read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "native-app/host/host_cells.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/step_bridge.hpp"
#include "native-core/walking_pad/state.hpp"

namespace host {

inline constexpr std::string_view kStepBridgeOpenFailed =
    "WoW step bridge could not open the generated addon directory.";
inline constexpr std::string_view kStepBridgeWriteFailed =
    "WoW step bridge stopped after a payload write failure.";

// What the step bridge decided for its run: whether the pad's steps may be
// shared, and the account service generation and pad session they were
// decided for.
struct StepBridgeAccess {
    bool sharing = false;
    std::uint64_t generation = 0;
    std::uint64_t session_token = 0;
};

// The pad's view (the no-device view once the pad is gone) written to the
// add-on. Its steps are shown only when the owner cell is sound and holds
// the current generation, the bridge shares for that generation and the
// pad's session, and a second read of the generation, after the cell is
// released, agrees; otherwise the payload says Disconnected without steps.
// A wall clock before 1970 fails with "System clock is unavailable.". The
// publisher comes back with the outcome.
std::pair<step_bridge::StepPublisher, base::Status> write_step_payload_blocking(
    step_bridge::StepPublisher publisher, std::weak_ptr<walking_pad::WalkingPadState> pad,
    AccountSource accounts, std::shared_ptr<OwnerCell> owner, StepBridgeAccess access,
    const base::Clock& clock);

// `clock` reads the wall clock for the payloads; it must outlive the task.
rt::Task<> run_step_bridge(std::filesystem::path folder,
                           std::weak_ptr<walking_pad::WalkingPadState> pad,
                           std::shared_ptr<OwnerCell> owner, AccountSource accounts,
                           const base::Clock* clock);

}  // namespace host
