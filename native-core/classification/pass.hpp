// The classification pass: the one routine that turns the running
// applications into recognition results. It samples the running processes
// through the launcher scan, merges them into the `Classifier`, lets the
// planning answer what it can from corrections, the catalog, cached
// decisions and cooldowns, publishes the discovered applications, and only
// then asks the service, through the account task, about the application
// that owns the foreground window. It ends by writing the recognition cache
// back, publishing again and recording "recognition.scan".
//
// Two kinds of question leave a pass, each as one `request::Classify` on
// the account service's channel, one at a time and never waiting for room:
// an evidence lookup for a Steam application (its launcher evidence agrees
// on one app id; "steamAppId" is that number and the request never falls
// back to AI classification), at most one per pass, and a classification
// lookup for an application the planning listed ("steamAppId" null, AI
// fallback allowed). Four questions in all at most. Before each, a blocking
// check confirms that the application still owns the foreground window with
// the same identity; the first that does not ends the questions of the
// pass. Nothing is asked unless the account is authenticated.
//
// Caller: the recognition loop of the session services, its only caller,
// which awaits each pass before it starts the next and keeps what it
// yields: the record of the second publication, or a failure sentence.
//
// Threads and locks: the pass is a task on the runtime's workers. It holds
// the `Classifier` mutex for its whole run, across every wait (sampling,
// foreground check, the service's reply), so every other user of
// recognition waits meanwhile. Work that touches the database or the pause
// file runs on the blocking pool with the mutex handed to the job, so a pass
// aborted meanwhile lets nobody in before that job ends. The sampling job
// takes the launcher scan's lock (after the Classifier's); the publication
// slot's own lock is taken while the Classifier's is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/application_metadata/evidence.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/auth/account_service.hpp"
#include "native-core/base/result.hpp"
#include "native-core/classification/planning.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace classification {

// Lookup failures a pass may meet; none of them fails the pass.
inline constexpr std::string_view kSignInToShare = "Sign in to share catalog recognition.";
inline constexpr std::string_view kAccountBusy = "Account service is busy.";
inline constexpr std::string_view kClassificationCanceled = "Classification canceled.";

// How long an evidence lookup that failed, or that the service answered
// without a catalog match, keeps the application from being offered again.
inline constexpr std::uint64_t kEvidenceHoldSecs = 600;
// Evidence lookups taken from the pass's own queue in one pass.
inline constexpr std::size_t kEvidenceLookupsPerPass = 1;

// Where a pass looks at the system; the system's by default. Both run on
// the blocking pool.
struct PassSources {
    // One sampling of running processes (one launcher scan step and every
    // process owning a visible window, or the foreground process alone).
    std::function<base::Result<application_metadata::LauncherSample>(
        const launcher_libraries::SharedLauncherScan& scan, bool foreground_only)>
        sample;
    // Whether the process still owns the foreground window with the
    // expected identity.
    std::function<bool(const application_metadata::ProcessKey& key)> describe;

    static PassSources system();
};

// Runs one pass over `recognition` for the account of `account`.
// `foreground_only`: a quick pass that samples the foreground process alone
// and keeps the other applications seen before; otherwise a full pass that
// runs one launcher scan step and samples every process owning a visible
// window. Yields the `DiscoveredApps` of the second publication (its `apps`
// empty when the account changed during the pass), or a failure sentence:
// "Launcher evidence unavailable.", "Application discovery unavailable.",
// the account service's sentence when the account cannot be read, or the
// publication slot's. A failed pass keeps what it changed in the Classifier
// but does not write the cache back. Time is the runtime clock's.
rt::Task<base::Result<DiscoveredApps>> run_classification_pass(Recognition recognition,
                                                               auth::AccountService account,
                                                               bool foreground_only);
rt::Task<base::Result<DiscoveredApps>> run_classification_pass(Recognition recognition,
                                                               auth::AccountService account,
                                                               bool foreground_only,
                                                               PassSources sources);

// Whether `candidate` may be offered to the service for catalog evidence in
// this pass: the sample's foreground is stable, the first of `candidates`
// running as the foreground pid with the candidate's identity exists and
// that identity is one of `steam_identities`, and nothing local already
// answers it (`local_evidence_for_candidate` at `now`).
bool catalog_candidates_for_process(const RecognitionCandidate& candidate,
                                    const std::vector<RecognitionCandidate>& candidates,
                                    bool foreground_stable, std::uint32_t foreground_pid,
                                    const std::set<std::string>& steam_identities,
                                    Classifier& classifier,
                                    const auth::AccountIdentity& pass_account, std::uint64_t now);

// Puts one classification question on the account service's channel
// without waiting, after a last check that the account is still
// `pass_account` and authenticated. The receiver gets the account task's
// answer: the reply bytes or its sentence; closed when the request was
// dropped. Fails with the account's sentence when it cannot be read,
// kSignInToShare when it changed or is not authenticated, and kAccountBusy
// when the channel is full or closed.
base::Result<rt::OneshotReceiver<base::Result<std::string>>> queue_classification_request(
    auth::AccountService& account, const auth::AccountIdentity& pass_account,
    const application_metadata::Metadata& metadata, std::optional<std::uint32_t> steam_app_id,
    LookupFlags flags);

}  // namespace classification
