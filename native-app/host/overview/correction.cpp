/*
 * Takes a user's verdict on one application from the window's key to the saved correction, the
 * discovered list and the tracker. handle_correction_command compares the account generation
 * before and after run_correction, which turns the key into process metadata and a stable identity
 * before it takes recognition's lock. Under that lock a blocking job saves the correction, derives
 * the new explanation and relabels matching entries. The account identity is read up to four
 * times, and each later read is compared with the first. Stored keeps a refused correction apart
 * from one that was saved but followed by a failure, which must still reach the tracker.
 */
#include "native-app/host/overview/correction.hpp"

#include <mutex>
#include <utility>

#include "native-app/host/blocking_jobs.hpp"
#include "native-app/host/command_groups.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/presentation.hpp"
#include "native-app/host/preferences/localization.hpp"
#include "native-core/application_metadata/identity.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/process_evidence/evidence.hpp"

namespace host {
namespace {

using classification::Category;

// Whether two reads name the same account, generation and sign-in.
bool same_account(const auth::AccountIdentity& a, const auth::AccountIdentity& b) {
    // The generation counts as well as the id, so the same account under a new generation is
    // treated as changed.
    return a.account_id == b.account_id && a.generation == b.generation &&
           a.authenticated == b.authenticated;
}

// Compares the account recorded in the list itself, which can lag behind the current one after a
// switch.
bool list_belongs_to(const classification::DiscoveredApps& list,
                     const auth::AccountIdentity& identity) {
    return list.account.account_id == identity.account_id &&
           list.account.generation == identity.generation &&
           list.account.authenticated == identity.authenticated;
}

// Maps the window's numbers to the classifier's constants, so the two sets need not agree. An
// unknown number gives nothing, and run_correction refuses it before doing any work.
std::optional<std::uint8_t> correction_choice(std::uint8_t choice) {
    switch (choice) {
        case kCorrectGame:
            return classification::kChooseGame;
        case kCorrectNotGame:
            return classification::kChooseNotGame;
        case kCorrectUndo:
            return classification::kChooseUndo;
        default:
            return std::nullopt;
    }
}

// What the stored part of a correction ended with.
struct Stored {
    // Can be true together with a failure: a saved correction is not undone when the list or the
    // account cannot be read afterwards.
    bool stored = false;                // the correction is in recognition's record
    std::optional<base::Text> failure;  // the outcome's sentence
};

// The steps under the services' shutdown lock: the third identity read,
// the correction itself, its explanation and the relabelling. Runs on the
// blocking pool (the database write), while the worker holds recognition's
// asynchronous lock.
Stored store_correction_blocking(const services::Handle& services,
                                 const auth::AccountIdentity& first, const std::string& identity,
                                 const application_metadata::Metadata& metadata,
                                 std::uint8_t choice, const ApplicationKey& key) {
    // Used without null tests: run_correction has checked recognition, its classifier and its
    // published list before starting this job.
    classification::Recognition* recognition = services->recognition->state();
    // Shutdown waits for a correction holding this lock, so none is cut
    // off halfway through its write.
    const std::lock_guard<std::mutex> shutdown(services->shutdown_lock);
    // Tested with the lock held; a test made before locking could pass just as shutdown begins.
    if (services->shutting_down.load())
        return {.failure = base::Text(kShuttingDown)};
    // The account may have changed while the job waited for a pool thread or for the shutdown
    // lock, so it is read again right before the write.
    const auto third = services->account.current_identity();
    if (!third)
        return {.failure = localization::core_text(third.error())};
    if (!same_account(*third, first))
        return {.failure = base::Text(kCorrectionRetry)};

    classification::Classifier& classifier = recognition->classifier->classifier;
    const std::string account = first.account_id.value_or("");
    // Returns up to and including this one leave `stored` false; later ones report the correction
    // as saved.
    if (auto saved = classification::apply_user_correction(classifier, account, identity, choice);
        !saved)
        return {.failure = localization::core_text(saved.error())};

    // Computed after the write so that it reflects the correction, an undo included. Without an
    // explanation the entries become unknown with the pending label instead of keeping their old
    // verdict.
    const auto explained = classification::explain_identity(classifier, metadata, account,
                                                            classification::unix_now_secs());
    const classification::Evidence explanation = explained.value_or(
        classification::Evidence{Category::unknown, std::string(classification::labels::pending)});

    bool changed = false;
    {
        auto list = recognition->published->slot().lock();
        if (list.poisoned())
            return {.stored = true, .failure = base::Text(kDiscoveryUnavailable)};
        // Read while the list is locked, so the account and the list are compared together. A
        // mismatch only skips the relabelling and is not reported as a failure.
        const auto fourth = services->account.current_identity();
        if (!fourth)
            return {.stored = true, .failure = localization::core_text(fourth.error())};
        // A list of another account keeps its labels; the next pass
        // relabels it for its own account.
        if (same_account(*fourth, first) && *list && list_belongs_to(**list, first))
            changed = relabel_discovered((*list)->apps, key, explanation, metadata);
    }
    // Woken after the list's lock is released, so a woken reader does not run straight into it.
    if (changed)
        recognition->published->wake();
    return {.stored = true};
}

}  // namespace

bool relabel_discovered(std::vector<classification::DiscoveredApp>& apps, const ApplicationKey& key,
                        const classification::Evidence& explanation,
                        const application_metadata::Metadata& metadata) {
    bool changed = false;
    for (auto& app : apps) {
        // For a key with process id 41 and start time 900, an entry with id 41 and start 950 is
        // skipped, while one of the same name with id 57 and start 950 is relabelled.
        if (app.process_name != key.identity ||
            (app.pid == key.index && app.start_time != key.number))
            continue;
        std::optional<std::string_view> replacement;
        if (app.launcher_kind)
            replacement = *app.launcher_kind;
        // Worked out per entry, since instances sharing a process name can differ in launcher
        // details. The helper veto runs last and so has the final word over the launcher filter.
        classification::Evidence evidence =
            classification::apply_helper_veto(classification::filter_launcher_evidence(
                                                  explanation, app.launcher_evidence, replacement),
                                              metadata);
        // Both fields are compared before the label is moved out; the result decides whether
        // readers of the list are woken.
        if (evidence.category != app.category || evidence.label != app.label) {
            app.category = evidence.category;
            app.label = std::move(evidence.label);
            changed = true;
        }
    }
    return changed;
}

// An empty result means success. Refusals that need no lock come first, so a hopeless request does
// not hold up recognition.
rt::Task<std::optional<base::Text>> run_correction(services::Handle services, std::uint8_t choice,
                                                   ApplicationKey key, DescribeProcess describe) {
    const auto stored_choice = correction_choice(choice);
    if (!stored_choice)
        co_return localization::core_text(std::string(classification::kCorrectionChoice));
    if (auto running = services::ensure_running(services); !running)
        co_return localization::core_text(running.error());
    // The baseline for the later reads: the correction is saved for this account or not at all.
    const auto first = services->account.current_identity();
    if (!first)
        co_return localization::core_text(first.error());
    if (!first->authenticated || !first->account_id)
        co_return base::Text(kCorrectionSignIn);

    // As relabel_discovered compares them, the key's number is the start time and its index the
    // process id.
    application_metadata::ProcessKey process{key.identity, key.number, key.index, {}};
    auto job = [describe = std::move(describe), process = std::move(process)] {
        return describe(process);
    };
    const base::Result<std::optional<application_metadata::Metadata>> described =
        co_await rt::spawn_blocking(std::move(job));
    // Two levels of failure: the outer result fails when the lookup job does, while an empty inner
    // value means the lookup ran but returned no process.
    if (!described)
        co_return base::Text(kObservationUnavailable);
    if (!*described)
        co_return base::Text(kProcessChanged);
    const application_metadata::Metadata& metadata = **described;
    // The correction is saved under this computed identity; the key's process name serves only to
    // find the process and its list entries.
    const std::optional<std::string> identity =
        application_metadata::application_identity(metadata);
    if (!identity)
        co_return base::Text(kNoStableIdentity);
    // Only the game choice is refused for helpers; marking one as not a game, or undoing, goes
    // through.
    if (choice == kCorrectGame && !process_evidence::passes_helper_and_host_filters(metadata))
        co_return base::Text(kHelperNotGame);

    classification::Recognition* recognition =
        services->recognition ? services->recognition->state() : nullptr;
    if (recognition == nullptr || !recognition->classifier || !recognition->published)
        co_return base::Text(kDiscoveryUnavailable);
    Stored outcome;
    {
        // An asynchronous lock, so it can be held while the blocking job is awaited. It is
        // released at the end of this block, before the tracker takes the results.
        rt::MutexGuard held = co_await recognition->classifier->mutex.lock();
        // Describing the process and waiting for the lock both leave time for an account change.
        const auto second = services->account.current_identity();
        if (!second)
            co_return localization::core_text(second.error());
        if (!same_account(*second, *first))
            co_return base::Text(kCorrectionRetry);
        auto store = [services, first = *first, identity = *identity, metadata,
                      stored_choice = *stored_choice, key] {
            return store_correction_blocking(services, first, identity, metadata, stored_choice,
                                             key);
        };
        auto result = co_await rt::spawn_blocking(std::move(store));
        // A job that fails outright becomes an unsaved outcome, so the tracker step is skipped.
        outcome = result ? std::move(*result)
                         : Stored{.failure = localization::core_text(result.error())};
    }
    if (!outcome.stored)
        co_return outcome.failure;
    // Also runs when the save succeeded but relabelling failed: with a poisoned list the tracker
    // still takes the correction, and the list's failure is then reported ahead of the tracker's
    // own.
    auto apply = [services] { return services::apply_recognition_results(services); };
    const base::Result<bool> applied = co_await rt::spawn_blocking(std::move(apply));
    if (outcome.failure)
        co_return outcome.failure;
    if (!applied)
        co_return localization::core_text(applied.error());
    if (!*applied)
        co_return base::Text(std::string(kRefreshRecognition));
    co_return std::nullopt;
}

rt::Task<> handle_correction_command(WorkerContext& context, UiCommand command,
                                     std::uint64_t dispatch_generation) {
    HostCells& host = *context.host;
    // Points into `command`, which the coroutine owns, so it stays valid across the waits.
    const auto* correction = std::get_if<UiCommand::CorrectRecognition>(&command.value);
    if (correction == nullptr)
        co_return;
    const ApplicationKey key = correction->app_key;
    // A command stamped 7 that arrives at generation 8 is refused before anything is read or
    // written.
    if (const std::uint64_t now = host.account_generation.load(); now != dispatch_generation) {
        refuse_stale_correction(host, dispatch_generation, now, key);
        co_return;
    }
    const std::optional<base::Text> failure =
        co_await run_correction(host.services, correction->choice, key, describe_process_blocking);
    // Whatever happened, an account change since the window's check means
    // the user must look at the application again.
    if (const std::uint64_t now = host.account_generation.load(); now != dispatch_generation) {
        // Overrides a success as well as a failure; a correction already saved stays saved.
        refuse_stale_correction(host, dispatch_generation, now, key);
        co_return;
    }
    if (failure) {
        fail_correction(host, dispatch_generation, *failure, key);
        co_return;
    }
    if (clear_correction(host, dispatch_generation))
        co_await refresh_presentation(context);
}

}  // namespace host
