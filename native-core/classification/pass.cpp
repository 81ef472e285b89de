/*
 * Runs one recognition pass as a coroutine: sample the processes, plan from local evidence and
 * publish, ask the service about the application in front, then save and publish again. The
 * Classifier's lock is taken before sampling and held to the end, moving into the blocking jobs
 * that work on the Classifier and back out. `Working` carries the state from step to step, and
 * answers overwrite its planned evidence, which the second publication reads. The account is read
 * again around the waits of the lookup loop: a change stops further lookups, and the last record
 * then lists no applications.
 */
#include "native-core/classification/pass.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "native-core/classification/evidence.hpp"
#include "native-core/classification/outcomes.hpp"
#include "native-core/classification/records.hpp"
#include "native-core/game_catalog/lookup.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/operations.hpp"
#include "native-core/recognition_store.hpp"

namespace classification {

namespace {

using application_metadata::ProcessEvidence;

// The view borrows from `account`, so it is valid only while that object lives unchanged.
std::optional<std::string_view> account_id(const auth::AccountIdentity& account) {
    if (!account.account_id)
        return std::nullopt;
    return std::string_view(*account.account_id);
}

local_store::AccountIdentity account_key(const auth::AccountIdentity& account) {
    return {account.account_id, account.generation, account.authenticated};
}

// What a pass works with between its steps; dropped at its end.
struct Working {
    auth::AccountIdentity account;  // the pass account
    bool foreground_stable = false;
    std::uint32_t foreground_pid = 0;
    // The pass candidates, their identities and their recognition
    // candidates, in the same order.
    std::vector<ProcessEvidence> candidates;
    std::vector<std::string> identities;
    std::vector<RecognitionCandidate> recognition;
    // Identity to the one Steam app id all of its candidates agree on.
    std::map<std::string, std::optional<std::uint32_t>> steam_app_ids;
    std::vector<std::string> taken;  // from the pass's own queue
    // `plan.evidence` is updated as answers arrive, so the same record builder serves both
    // publications.
    Plan plan;
    // Marks the pass's measurement as failed; the pass itself still finishes and returns its
    // record.
    bool lookup_failed = false;
};

// An identity keeps a value only while every candidate of it counts (a set
// membership) or gives the same present value (an app id).
template <class V>
void agree(std::map<std::string, V>& values, const std::string& identity, V value) {
    // The empty value is final, whatever the order. App ids 570, 730, 570 end with none: 730
    // clears the entry, and the last 570 differs from the cleared one and clears it again.
    const auto [entry, inserted] = values.try_emplace(identity, value);
    if (!inserted && entry->second != value)
        entry->second = V{};
}

bool is_launch(const std::optional<application_metadata::ApplicationEvidence>& evidence) {
    return evidence && (evidence->is_launch_executable || evidence->metadata_confirmed);
}

// Steps that need the database or the pause file run on the blocking pool.
// The Classifier's lock travels with such a job and comes back with its
// result, so that a pass aborted while the job runs still keeps every other
// user out until the job has finished with the record.
struct Locked {
    // Declared before `guard` so that it is destroyed after it: the lock is released while the
    // Classifier is still alive.
    SharedClassifier cell;
    rt::MutexGuard guard;
};

template <class R>
struct LockedOutcome {
    rt::MutexGuard guard;
    R value;
};

// Nothing when the job ended abnormally; the lock went with it then.
template <class F>
rt::Task<std::optional<std::invoke_result_t<F&, Classifier&>>> run_locked(Locked& locked, F work) {
    using R = std::invoke_result_t<F&, Classifier&>;
    // The job owns a copy of the shared cell and the guard itself, so it needs nothing from the
    // waiting coroutine's frame, which may be gone before the job ends.
    auto job = [cell = locked.cell, guard = std::move(locked.guard),
                work = std::move(work)]() mutable {
        R value = work(cell->classifier);
        return LockedOutcome<R>{std::move(guard), std::move(value)};
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    // `locked.guard` was moved away above, so after an empty result the caller no longer holds the
    // lock and must not touch the Classifier.
    if (!done)
        co_return std::nullopt;
    // The lock is handed back before the caller resumes, so it may go on using the Classifier
    // directly.
    locked.guard = std::move(done->guard);
    co_return std::optional<R>(std::move(done->value));
}

// The published record of the pass at this moment.
DiscoveredApps build_record(Classifier& classifier, const Working& working, bool with_apps,
                            std::uint64_t now) {
    DiscoveredApps record;
    const auto pause = recognition_store::active_pauses(classifier.pauses,
                                                        account_id(working.account), false, now);
    // Without an active pause the end time is published as 0.
    record.paused = pause.has_value();
    record.paused_until = pause.value_or(0);
    // Without applications the list stays empty, but the pause, message, diagnostics and account
    // are still filled in.
    if (with_apps) {
        record.apps.reserve(working.candidates.size());
        for (const ProcessEvidence& candidate : working.candidates)
            record.apps.push_back(collect_candidate_evidence(
                candidate.process_name, candidate.start_time, candidate.pid, candidate.metadata,
                candidate.evidence, working.plan.evidence));
    }
    // One message is shown: a load error hides a lookup's status message, and either of them hides
    // the catalog status.
    if (classifier.load_error)
        record.message = classifier.load_error;
    else if (classifier.status_message)
        record.message = classifier.status_message;
    else
        record.message = services::catalog_status();
    record.diagnostics = classifier.diagnostics;
    record.service_unavailable = classifier.service_unavailable;
    // The record carries the account the pass began with, even when another one is current by now.
    record.account = account_key(working.account);
    return record;
}

// Merges the sample into the applications seen so far: a full pass replaces
// them; a quick pass keeps the earlier ones it neither sampled again nor
// found in front.
void merge_sample(Classifier& classifier, application_metadata::LauncherSample& sample,
                  bool foreground_only) {
    if (!foreground_only) {
        classifier.process_evidence = std::move(sample.processes);
        return;
    }
    std::set<std::uint32_t> sampled;
    for (const ProcessEvidence& process : sample.processes) sampled.insert(process.pid);
    // Erasing before appending keeps a pid from appearing twice. With 10, 20 and 30 known, 20
    // sampled and 30 stably in front, only 10 is kept and the new 20 is added; 30 goes because the
    // sample did not list it.
    std::erase_if(classifier.process_evidence, [&](const ProcessEvidence& process) {
        return sampled.contains(process.pid) ||
               (sample.foreground_stable && process.pid == sample.foreground_pid);
    });
    for (ProcessEvidence& process : sample.processes)
        classifier.process_evidence.push_back(std::move(process));
}

// Everything up to the first publication, with the lock held.
base::Result<Working> prepare_pass(Classifier& classifier,
                                   application_metadata::LauncherSample sample,
                                   bool foreground_only, auth::AccountService& account,
                                   PublishedApps& published, const base::Clock& clock) {
    // The steps below depend on their order: the merged processes give the identities, these give
    // the agreed Steam ids, and the queue and the plan are built from those.
    Working working;
    working.foreground_stable = sample.foreground_stable;
    working.foreground_pid = sample.foreground_pid;
    merge_sample(classifier, sample, foreground_only);

    // Taken from the merged list, not the sample, so a quick pass also plans and publishes
    // applications seen earlier.
    working.candidates = classifier.process_evidence;
    for (const ProcessEvidence& candidate : working.candidates) {
        working.identities.push_back(candidate_identity(candidate.metadata));
        working.recognition.push_back(RecognitionCandidate{
            .process_name = candidate.process_name,
            .start_time = candidate.start_time,
            .pid = candidate.pid,
            .metadata = candidate.metadata,
            .lookup_eligible = false,
            .process_flags = candidate.metadata.state,
        });
    }

    auto identity = account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    // This becomes the pass account against which later steps compare the current one.
    working.account = std::move(*identity);
    // Points into `working.account`, so it is taken after the assignment and used only before
    // `working` is returned.
    const std::optional<std::string_view> id = account_id(working.account);

    std::map<std::string, bool> launch_values;
    std::map<std::string, bool> catalog_values;
    for (std::size_t i = 0; i < working.candidates.size(); ++i) {
        const auto& evidence = working.candidates[i].evidence;
        const std::string& key = working.identities[i];
        // Processes sharing an identity must agree: if one of two is a launch executable and the
        // other is not, the identity does not count as one.
        agree(launch_values, key, is_launch(evidence));
        agree(catalog_values, key,
              evidence.has_value() && evidence->kind == application_metadata::catalog_launcher);
        // A candidate that is no launch executable gives an empty id, which removes the Steam id
        // for its whole identity.
        agree(working.steam_app_ids, key,
              is_launch(evidence) ? evidence->steam_app_id : std::nullopt);
    }
    std::set<std::string> launch_executables;
    std::set<std::string> catalog_launchers;
    std::set<std::string> steam_identities;
    for (const auto& [key, counts] : launch_values)
        if (counts)
            launch_executables.insert(key);
    for (const auto& [key, counts] : catalog_values)
        if (counts)
            catalog_launchers.insert(key);
    for (const auto& [key, app_id] : working.steam_app_ids)
        if (app_id)
            steam_identities.insert(key);

    // Holds end early once their application has no agreed Steam app id.
    while (next_stale_hold(classifier.evidence_holds, steam_identities, unix_now_secs(clock))) {
    }

    std::set<std::string> eligible;
    for (std::size_t i = 0; i < working.recognition.size(); ++i) {
        // Eligibility is tested per process but collected per identity, so one qualifying process
        // is enough.
        if (catalog_candidates_for_process(working.recognition[i], working.recognition,
                                           working.foreground_stable, working.foreground_pid,
                                           steam_identities, classifier, working.account,
                                           unix_now_secs(clock)))
            eligible.insert(working.identities[i]);
    }
    const std::set<std::string> newly_queued =
        enqueue_identity(classifier.pass_queue, id, steam_identities);
    // Signed out, nothing is taken from the queue, and the plan below is told that lookups are not
    // allowed.
    if (working.account.authenticated)
        working.taken = take_queue_entries(classifier.pass_queue, eligible, newly_queued,
                                           kEvidenceLookupsPerPass);

    PlanInput input;
    input.candidates = working.recognition;
    input.account = working.account.account_id;
    input.lookups_allowed = working.account.authenticated;
    // With an unstable foreground the pid stays unset instead of passing on one that may be
    // outdated.
    if (working.foreground_stable)
        input.foreground_pid = working.foreground_pid;
    input.launch_executables = std::move(launch_executables);
    input.catalog_launchers = std::move(catalog_launchers);
    input.now = unix_now_secs(clock);
    // Queue and plan share one budget: with a limit of 4 and 1 taken, the plan may list 3. The
    // subtraction is unsigned, so the number taken must not exceed the limit.
    input.limit = kLookupsPerPass - working.taken.size();
    working.plan = plan_identifications(classifier, input);

    // Published before any request is sent, so readers get the local evidence without waiting for
    // the service.
    DiscoveredApps first = build_record(classifier, working, true, unix_now_secs(clock));
    if (auto sent =
            publish_discovered_apps(published, std::move(first), account_key(working.account));
        !sent)
        return base::fail(std::move(sent.error()));
    return working;
}

// `load_error` travels separately because the record's message does not tell a load error from
// other messages.
struct Finished {
    base::Result<DiscoveredApps> record;
    bool load_error = false;
};

// The write-back and the second publication, with the lock held.
Finished finish_pass(Classifier& classifier, const Working& working, auth::AccountService& account,
                     PublishedApps& published, const base::Clock& clock) {
    // Starts as a failure; each return below replaces it with a specific error or the finished
    // record.
    Finished finished{base::fail(std::string(kDiscoveryUnavailable))};
    auto identity = account.current_identity();
    if (!identity) {
        finished.record = base::fail(std::move(identity.error()));
        return finished;
    }
    // After an account change the record is built without applications, so evidence gathered for
    // one account is not published once another is current.
    const bool same_account = *identity == working.account;
    // Decisions are written back whether or not the account changed.
    save_decisions(classifier);
    DiscoveredApps record = build_record(classifier, working, same_account, unix_now_secs(clock));
    // A copy is published because the same record is also returned to the caller.
    if (auto sent = publish_discovered_apps(published, record, record.account); !sent) {
        finished.record = base::fail(std::move(sent.error()));
        return finished;
    }
    finished.record = std::move(record);
    finished.load_error = classifier.load_error.has_value();
    return finished;
}

// The first pass candidate in front with `identity`, when the sample found
// the foreground stable.
const ProcessEvidence* foreground_candidate(const Working& working, const std::string& identity) {
    if (!working.foreground_stable)
        return nullptr;
    // The pointer leads into `working.candidates` and stays valid until `working` is moved at the
    // end of the pass.
    for (std::size_t i = 0; i < working.candidates.size(); ++i) {
        if (working.candidates[i].pid == working.foreground_pid &&
            working.identities[i] == identity)
            return &working.candidates[i];
    }
    return nullptr;
}

// Whether an evidence lookup's outcome only holds the application back:
// a failure, or an answer that is no catalog match and still says game or
// unknown, is not believed over the launcher's own evidence.
bool holds_evidence(const LookupOutcome& outcome) {
    if (!outcome)
        return true;
    // A catalog match is applied whatever its category, and so is an answer naming a category
    // other than game or unknown. A game verdict from any other source is held.
    const Decision& decision = outcome->decision;
    return !decision.is_catalog_match() &&
           (decision.category == Category::game || decision.category == Category::unknown);
}

}  // namespace

PassSources PassSources::system() {
    PassSources sources;
    // The pass calls both functions on the blocking pool, so they may block; they are handed in as
    // values so that a caller can supply others.
    sources.sample = [](const launcher_libraries::SharedLauncherScan& scan, bool foreground_only) {
        return launcher_libraries::scan_and_sample_task(scan, foreground_only);
    };
    sources.describe = [](const application_metadata::ProcessKey& key) {
        return application_metadata::describe_process_task(key);
    };
    return sources;
}

bool catalog_candidates_for_process(const RecognitionCandidate& candidate,
                                    const std::vector<RecognitionCandidate>& candidates,
                                    bool foreground_stable, std::uint32_t foreground_pid,
                                    const std::set<std::string>& steam_identities,
                                    Classifier& classifier,
                                    const auth::AccountIdentity& pass_account, std::uint64_t now) {
    if (!foreground_stable)
        return false;
    const std::string identity = candidate_identity(candidate.metadata);
    // The candidate need not be in front itself; it is enough that the foreground process has its
    // identity. If pids 10 and 11 share one and 11 is in front, both get past this test.
    for (const RecognitionCandidate& other : candidates) {
        if (other.pid != foreground_pid || candidate_identity(other.metadata) != identity)
            continue;
        // Only an identity with an agreed Steam app id goes on to the local evidence check.
        if (!steam_identities.contains(identity))
            return false;
        return local_evidence_for_candidate(classifier, candidate.metadata,
                                            account_id(pass_account), now);
    }
    return false;
}

base::Result<rt::OneshotReceiver<base::Result<std::string>>> queue_classification_request(
    auth::AccountService& account, const auth::AccountIdentity& pass_account,
    const application_metadata::Metadata& metadata, std::optional<std::uint32_t> steam_app_id,
    LookupFlags flags) {
    auto identity = account.current_identity();
    if (!identity)
        return base::fail(std::move(identity.error()));
    // The whole identity is compared, so a request prepared for one account is not queued under
    // another.
    if (*identity != pass_account || !identity->authenticated)
        return base::fail(std::string(kSignInToShare));
    // With the replace handler, invalid UTF-8 in a process's metadata becomes replacement
    // characters; the default handler would throw.
    std::string document = classification_document(metadata, steam_app_id)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto [reply, receiver] = rt::oneshot<base::Result<std::string>>();
    // A known Steam app id turns the AI fallback off, so such a request relies on the id; without
    // one the fallback stays allowed.
    auth::request::Classify request{.ai_fallback = !steam_app_id.has_value(),
                                    .background = flags.background,
                                    .lookup = flags.paused,
                                    .document = std::move(document),
                                    .reply = std::move(reply)};
    // A refusal is reported at once as a busy account instead of waiting for room.
    if (!account.try_queue_service_request(std::move(request)))
        return base::fail(std::string(kAccountBusy));
    return std::move(receiver);
}

rt::Task<base::Result<DiscoveredApps>> run_classification_pass(Recognition recognition,
                                                               auth::AccountService account,
                                                               bool foreground_only) {
    auto pass = run_classification_pass(std::move(recognition), std::move(account), foreground_only,
                                        PassSources::system());
    co_return co_await std::move(pass);
}

rt::Task<base::Result<DiscoveredApps>> run_classification_pass(Recognition recognition,
                                                               auth::AccountService account,
                                                               bool foreground_only,
                                                               PassSources sources) {
    // Dropped on any early return: the pass then counts as failed.
    operations::OperationMeasurement measurement =
        operations::begin_operation(operations::Operation::RecognitionScan);
    const rt::Handle runtime = rt::Handle::current();
    // Captures the runtime by reference, so it is for this coroutine only; the jobs below copy the
    // handle because they can outlive the frame.
    const auto now = [&runtime] { return unix_now_secs(runtime.clock()); };

    // Waiting here makes passes over the same Classifier run one after another, sampling included.
    rt::MutexGuard guard = co_await recognition.classifier->mutex.lock();
    Locked locked{recognition.classifier, std::move(guard)};

    // The sampling touches only the launcher scan.
    auto sample_job = [sampler = sources.sample, scan = recognition.launcher_scan,
                       foreground_only] {
        return std::optional<base::Result<application_metadata::LauncherSample>>(
            sampler(scan, foreground_only));
    };
    auto sampled = co_await rt::spawn_blocking(std::move(sample_job));
    if (!sampled)
        co_return base::fail(std::string(kDiscoveryUnavailable));
    // The outer layer says whether the job finished, the inner one is the optional it returned;
    // the result behind them can still hold a sampling error.
    base::Result<application_metadata::LauncherSample>& sample = **sampled;
    if (!sample)
        co_return base::fail(std::move(sample.error()));

    auto prepare = [taken_sample = std::move(*sample), foreground_only, account,
                    published = recognition.published, runtime](Classifier& state) mutable {
        return prepare_pass(state, std::move(taken_sample), foreground_only, account, *published,
                            runtime.clock());
    };
    auto prepared = co_await run_locked(locked, std::move(prepare));
    // An empty value means the job was lost and the lock with it; the next check handles an error
    // that the preparation reported itself.
    if (!prepared)
        co_return base::fail(std::string(kDiscoveryUnavailable));
    if (!*prepared)
        co_return base::fail(std::move(prepared->error()));
    Working working = std::move(**prepared);
    // Usable directly between jobs, because each successful `run_locked` has brought the lock
    // back.
    Classifier& classifier = locked.cell->classifier;

    // The queue's Steam application first, then the planned lookups.
    std::vector<std::string> order = working.taken;
    order.insert(order.end(), working.plan.lookups.begin(), working.plan.lookups.end());
    for (const std::string& identity : order) {
        // Failing to read the account ends the pass with an error, while a changed account only
        // leaves the loop, so the final save and publication still run.
        auto before = account.current_identity();
        if (!before)
            co_return base::fail(std::move(before.error()));
        if (*before != working.account)
            break;
        const ProcessEvidence* front = foreground_candidate(working, identity);
        // Leaves the loop instead of skipping to the next identity: once the expected application
        // is not in front, no more requests are sent in this pass.
        if (front == nullptr)
            break;
        // The start time goes with the pid because the system can give a finished process's pid to
        // a new one.
        const application_metadata::ProcessKey key{front->process_name, front->start_time,
                                                   front->pid, identity};
        // Copies the function and the key, since the job may still be running after the pass is
        // dropped.
        auto describe_job = [describe = sources.describe, key] { return describe(key); };
        auto confirmed = co_await rt::spawn_blocking(std::move(describe_job));
        if (!confirmed || !*confirmed)
            break;
        // Checked again because the account may have changed while the process was being
        // described.
        auto described = account.current_identity();
        if (!described)
            co_return base::fail(std::move(described.error()));
        if (*described != working.account)
            break;

        // The planning holds a candidate for every identity it lists and for
        // the one taken from the queue; without one there is nothing to send.
        const auto planned = working.plan.candidates.find(identity);
        if (planned == working.plan.candidates.end())
            break;
        // Counted before queueing, so a request that is refused or fails still counts as a miss.
        ++classifier.diagnostics.misses;
        const bool evidence_lookup =
            std::find(working.taken.begin(), working.taken.end(), identity) != working.taken.end();
        LookupFlags flags;
        if (const auto found = working.plan.lookup_flags.find(identity);
            found != working.plan.lookup_flags.end())
            flags = found->second;
        std::optional<std::uint32_t> steam_app_id;
        // Only identities from the queue send a Steam app id; a planned lookup goes without one
        // and so keeps the AI fallback.
        if (evidence_lookup) {
            if (const auto found = working.steam_app_ids.find(identity);
                found != working.steam_app_ids.end())
                steam_app_id = found->second;
        }

        // Starts as canceled and is replaced on each path below.
        LookupOutcome outcome = base::fail(std::string(kClassificationCanceled));
        auto queued = queue_classification_request(account, working.account,
                                                   planned->second.metadata, steam_app_id, flags);
        if (!queued) {
            outcome = base::fail(std::move(queued.error()));
        } else {
            // The lock stays held during this wait. A closed channel becomes a cancellation, an
            // error from the service keeps its own sentence, and a reply is parsed against the
            // identity that was asked about.
            auto reply = co_await queued->recv();
            if (!reply)
                outcome = base::fail(std::string(kClassificationCanceled));
            else if (!*reply)
                outcome = base::fail(std::move(reply->error()));
            else
                outcome = parse_reply(**reply, identity, now());
        }
        // Recorded before the account check, so the failure counts even when the loop ends there;
        // by itself it does not stop the next lookup.
        if (!outcome)
            working.lookup_failed = true;

        // An answer computed for one account is never applied to another.
        auto answered = account.current_identity();
        if (!answered)
            co_return base::fail(std::move(answered.error()));
        if (*answered != working.account)
            break;

        // A held answer leaves no decision or cooldown and does not touch the planned evidence, so
        // the launcher's own evidence stays published.
        if (evidence_lookup && holds_evidence(outcome)) {
            // Replacing an existing hold restarts its time from now.
            classifier.evidence_holds.insert_or_assign(
                scoped_identity_key(account_id(working.account), identity),
                now() + kEvidenceHoldSecs);
            if (!outcome)
                classifier.status_message = outcome.error();
            continue;
        }
        // The job keeps its own copies of the identity, account id and outcome, because
        // `apply_lookup_outcome` takes views and a reference that must stay valid on the other
        // thread.
        auto apply = [identity, owner = working.account.account_id, outcome,
                      background = flags.background, runtime](Classifier& state) {
            return apply_lookup_outcome(state, identity, owner, outcome, background,
                                        unix_now_secs(runtime.clock()));
        };
        auto applied = co_await run_locked(locked, std::move(apply));
        if (!applied)
            co_return base::fail(std::string(kDiscoveryUnavailable));
        // Replaces the planned evidence so that the second publication shows the answer.
        working.plan.evidence.insert_or_assign(identity, std::move(*applied));
    }

    // Read before `working` moves into the job below, which does not hand it back.
    const bool lookup_failed = working.lookup_failed;
    auto finish = [working = std::move(working), account, published = recognition.published,
                   runtime](Classifier& state) mutable {
        return finish_pass(state, working, account, *published, runtime.clock());
    };
    auto finished = co_await run_locked(locked, std::move(finish));
    if (!finished)
        co_return base::fail(std::string(kDiscoveryUnavailable));
    if (!finished->record)
        co_return base::fail(std::move(finished->record.error()));
    // The measurement can count as a failure although the caller still receives a complete record.
    const bool failed = lookup_failed || finished->load_error;
    operations::finish_operation(std::move(measurement), failed ? operations::Outcome::Failure
                                                                : operations::Outcome::Success);
    co_return std::move(*finished->record);
}

}  // namespace classification
