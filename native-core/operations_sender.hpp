// The operation telemetry sender: the one task that delivers the recorder's
// batches (operations.hpp) to the service's "/events/track", and the start-up
// step that installs the recorder and spawns it.
//
// The task wakes every 60 seconds, or at once when the recorder's wake-up
// signal fires, asks the recorder for the batch that is due, posts it with a
// client of its own (no proxy, no credential, none of the API's fixed
// headers), judges the reply and settles the attempt, backing off after
// failures. A refusal by the service switches telemetry off for the run.
// It never touches the signed-in session and never reports to the user.
//
// Threads: the task runs on the runtime's workers; the post runs on the
// blocking pool. The recorder's lock is taken inside build_batch and
// finish_batch only, never across the network wait. The wake-up signal may
// fire from any thread.
//
// Kept apart from operations.hpp so that the many callers that only measure
// do not include the runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/https/client.hpp"
#include "native-core/operations.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace operations {

inline constexpr std::string_view kTrackPath = "/events/track";
inline constexpr std::chrono::milliseconds kSenderConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kSenderRequestTimeout{8'000};

// The recorder's wake-up signal as the sender sees it: any number of fires
// before the sender looks wake it once, and a fire while it is busy gives
// one more cycle.
class SenderWake final : public WakeSignal {
  public:
    SenderWake();
    void fire() noexcept override;
    // Completes at the next fire (or at once for one not yet seen). Only the
    // sender task waits on it.
    rt::Wait<std::optional<rt::Unit>> fired();

  private:
    rt::Sender<rt::Unit> sender_;
    rt::Receiver<rt::Unit> receiver_;
};

// The sender's own client: the service's API origin, no proxy, redirects
// not followed, 3 s to connect and 8 s for a whole request.
https::ClientSettings sender_client_settings();

// The request of one batch: POST "/events/track" on the client's origin with
// Content-Type "application/json", 8 s in all, and the body unchanged.
https::Request post_batch(const https::Client& client, std::string body);

// How one post went, judged from the exchange with the service.
AttemptOutcome judge_exchange(const https::Exchange& exchange);

// The sender task: runs until the service refuses telemetry or the
// recorder becomes unusable; ends at once when its client cannot be built.
// `client` is the sender's client settings (tests point it at a local
// server with their own trust anchor).
rt::Task<> run_sender(std::shared_ptr<OperationsRecorder> recorder,
                      std::shared_ptr<SenderWake> wake,
                      https::ClientSettings client = sender_client_settings());

// When `enabled` and no recorder is installed yet, installs one and spawns
// its sender on `runtime`, detached; otherwise does nothing. Concurrent
// start-ups install one recorder and spawn one sender.
void start_recorder(const rt::Handle& runtime, bool enabled,
                    https::ClientSettings client = sender_client_settings());

}  // namespace operations
