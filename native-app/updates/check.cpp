/*
 * Runs an update check from the feed address to the published status, and decides what the update
 * action does for the current status. run_check_step tests the address and begins a generation;
 * check_for_update then fetches, verifies and commits under that number, so a result that arrives
 * after the generation moved on counts as superseded. The transfer, the file search and the commit
 * are blocking jobs that the coroutines await, holding the updater by shared_ptr meanwhile.
 * handle_update_action copies what it needs from the locked state before it waits for anything.
 */
#include "native-app/updates/check.hpp"

#include <sys/stat.h>

#include <charconv>
#include <utility>

#include "native-app/updates/artifact_url.hpp"
#include "native-app/updates/download.hpp"
#include "native-app/updates/semver.hpp"
#include "native-app/updates/transfer.hpp"
#include "native-app/updates/trust.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/version.hpp"
#include "native-core/https/client.hpp"
#include "native-core/operations.hpp"

namespace updates {
namespace {

constexpr std::string_view kFeedUrlInvalid = "The update feed URL is invalid.";
constexpr std::string_view kNoTransport = "The updater transport is unavailable.";
constexpr std::string_view kFeedUnavailable = "The signed release feed is unavailable.";
constexpr std::string_view kFeedTooLarge = "The release feed exceeded its size limit.";
constexpr std::string_view kFeedInterrupted = "The release feed was interrupted.";
constexpr std::string_view kCheckCanceled = "The update check was canceled.";
constexpr std::string_view kFeedTimedOut = "The signed release feed timed out.";
constexpr std::string_view kStagedGone = "The staged update is no longer available.";

// The whole text must be one decimal number that fits 64 bits: "512" gives 512, while "", "512 ",
// "+512" and an overflowing value give nothing, because from_chars must stop exactly at the end
// without an error.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A version that does not parse counts as not newer, so it can't be offered; an equal version is
// not newer either.
bool is_newer(const std::string& version) {
    const auto offered = parse_semver(version);
    return offered && *offered > running_version();
}

}  // namespace

const SemVer& running_version() {
    // Parsed once, on first use; the static's initialization is thread-safe, so callers on
    // different threads can share the reference.
    static const SemVer version = [] {
        auto parsed = parse_semver(base::kAppVersion);
        base::check(parsed.has_value(), "package version is semver");
        return *parsed;
    }();
    return version;
}

base::Result<std::string> fetch_feed(const https::Client& client, const std::string& url,
                                     const UpdateTimeouts& timeouts,
                                     const https::Cancellation& cancel) {
    https::Request request;
    request.url = url;
    std::string body;
    // Set by the callbacks just before they return false, so that the end of the exchange can be
    // turned into the sentence for the actual cause.
    std::optional<std::string_view> refused;
    const std::function<bool(const https::ReplyHead&)> read_body =
        [&refused](const https::ReplyHead& head) {
            if (head.status < 200 || head.status > 299) {
                refused = kFeedUnavailable;
                return false;
            }
            const auto declared = head.first("Content-Length");
            if (declared) {
                // An early refusal that saves reading the body. A missing or unreadable length is
                // let through here, because the sink counts the real bytes anyway.
                const auto length = parse_length(*declared);
                if (length && *length > kMaxFeedBytes) {
                    refused = kFeedTooLarge;
                    return false;
                }
            }
            return true;
        };
    const https::ChunkSink sink = [&](std::string_view chunk) {
        if (cancel.canceled()) {
            refused = kCheckCanceled;
            return false;
        }
        // The body never grows past kMaxFeedBytes, so the subtraction can't wrap. Comparing with
        // the room left also avoids adding two sizes: with 10 bytes of room a chunk of 10 is kept
        // and one of 11 refused.
        if (chunk.size() > kMaxFeedBytes - body.size()) {
            refused = kFeedTooLarge;
            return false;
        }
        body.append(chunk);
        return true;
    };
    const https::StreamLimits limits{.head = timeouts.feed_response,
                                     .body = timeouts.feed_body,
                                     .idle = std::chrono::milliseconds{0}};
    const https::StreamedExchange exchange =
        client.stream(request, read_body, sink, limits, cancel);
    // Tested before body_end, so a failed exchange can't be taken for a complete body.
    if (exchange.failure)
        return base::fail(std::string(kFeedUnavailable));
    switch (exchange.body_end) {
        case https::StreamEnd::Complete:
            return body;
        case https::StreamEnd::NotRead:
        case https::StreamEnd::Stopped:
            // The callbacks' own reason wins; the general sentence covers an end for which neither
            // of them recorded one.
            return base::fail(std::string(refused.value_or(kFeedInterrupted)));
        case https::StreamEnd::Canceled:
            return base::fail(std::string(kCheckCanceled));
        case https::StreamEnd::BodyTimedOut:
        case https::StreamEnd::Stalled:
            return base::fail(std::string(kFeedTimedOut));
        case https::StreamEnd::ReadFailed:
            break;
    }
    return base::fail(std::string(kFeedInterrupted));
}

rt::Task<void> run_background_check(std::shared_ptr<Updater> updater) {
    const UpdatePolicy policy = updater->policy();
    if (policy == UpdatePolicy::Manual || policy == UpdatePolicy::Never)
        co_return;
    auto step = run_check_step(updater, false);
    const bool not_applied = co_await std::move(step);
    // The policy is read again because it may have changed while the check was awaited: a switch
    // from automatic to ask-first during the check leaves the release offered but not downloaded.
    if (!not_applied && updater->policy() == UpdatePolicy::Automatic) {
        auto download = download_update(updater, false, false);
        co_await std::move(download);
    }
}

rt::Task<bool> run_check_step(std::shared_ptr<Updater> updater, bool user_requested) {
    if (!updater->has_configuration())
        co_return false;
    const UpdaterConfig& config = *updater->config();
    if (!is_allowed_artifact_url(config.feed_url, config.plain_http_allowed)) {
        // Published without a generation, since begin_check has not run yet; true tells the caller
        // that nothing was applied.
        updater->set_status(UpdateStatus::failed(std::string(kFeedUrlInvalid)), user_requested);
        co_return true;
    }
    const CheckStart start = updater->begin_check(user_requested);
    if (!start.started)
        co_return true;
    // Measurement starts after begin_check has agreed, so a refused start is not measured.
    // finish_update_operation later turns the outcome into the returned flag.
    auto measurement = operations::begin_operation(operations::Operation::UpdateCheck);
    auto check = check_for_update(updater, start.generation, user_requested);
    const CommitResult outcome = co_await std::move(check);
    co_return finish_update_operation(std::move(measurement), outcome);
}

rt::Task<CommitResult> check_for_update(std::shared_ptr<Updater> updater, std::uint64_t generation,
                                        bool user_requested) {
    // Subscribed before the generation is compared below, so that a change after the comparison
    // still reaches the transfer through this subscription.
    auto generations = updater->subscribe_generation();
    // Every failure of the check goes through here. fail_for_generation answers true when the
    // generation is no longer current, and the check then ends as Superseded instead of Failed.
    const auto failed = [&](std::string sentence) {
        return updater->fail_for_generation(generation, std::move(sentence), user_requested)
                   ? CommitResult::Superseded
                   : CommitResult::Failed;
    };
    if (!updater->client() || !updater->has_configuration())
        co_return failed(std::string(kNoTransport));
    const UpdaterConfig& config = *updater->config();
    if (generations.peek() != generation)
        co_return failed(std::string(kFeedUnavailable));

    https::Cancellation cancel;
    // The job owns its client, address and timeouts, and its copy of cancel is paired with the one
    // given to run_transfer, which can thereby stop a fetch already running on another thread.
    auto fetch = [client = updater->client(), url = request_url(config.feed_url),
                  timeouts = updater->timeouts(),
                  cancel] { return fetch_feed(*client, url, timeouts, cancel); };
    auto transfer = run_transfer(std::move(fetch), cancel, std::move(generations), generation);
    auto fetched = co_await std::move(transfer);
    // Two layers can fail: the outer one is empty when the transfer gave no result at all, the
    // inner one carries the sentence from fetch_feed.
    if (!fetched)
        co_return failed(std::string(kFeedUnavailable));
    if (!*fetched)
        co_return failed(std::move(*fetched).error());

    // Nothing from the feed is used before this succeeds; the version, length and digest below
    // come from the verified release.
    auto verified = verify_feed(**fetched, config, updater->clock().wall_ms());
    if (!verified)
        co_return failed(std::move(verified).error());

    // A release that is not newer is still committed through accept_trusted_sequence, with the
    // up-to-date status and no staged installer, so its sequence is handled as for an offered one.
    if (!is_newer(verified->manifest.version)) {
        auto commit = [updater, generation, release = std::move(*verified), user_requested] {
            return accept_trusted_sequence(*updater, generation, release,
                                           UpdateStatus::up_to_date(), user_requested,
                                           std::nullopt);
        };
        auto committed = co_await rt::spawn_blocking(std::move(commit));
        co_return committed ? *committed : CommitResult::Failed;
    }

    // The staged update is a candidate for reuse if version, length and digest all match the
    // offer. The same version with another digest is a different artifact, and the candidate is
    // dropped.
    std::optional<StagedUpdate> current = clone_staged_update(*updater);
    if (current && !(current->version == verified->manifest.version &&
                     current->artifact_length == verified->manifest.artifact_bytes &&
                     current->artifact_sha256 == verified->artifact_sha256))
        current.reset();
    auto search = [current, staging = updater->data_folder() / kStagingFolderName,
                   release = *verified] {
        // Looks for an installer that already belongs to this release, starting from the matching
        // candidate, if there is one.
        return find_staged_installer_task(current, staging, release);
    };
    auto searched = co_await rt::spawn_blocking(std::move(search));
    std::optional<StagedUpdate> found;
    // A search that could not run is not an error of the check: found stays empty and the release
    // is committed as if no installer were staged.
    if (searched)
        found = std::move(*searched);

    // A background check under the automatic policy is not announced, as run_background_check goes
    // on to download by itself.
    const bool announce = user_requested || updater->policy() == UpdatePolicy::AskFirst;
    auto commit = [updater, generation, release = std::move(*verified), announce,
                   found = std::move(found)] {
        return accept_trusted_sequence(*updater, generation, release,
                                       UpdateStatus::available(release.manifest.version), announce,
                                       found);
    };
    // The verified release was moved into the job, so verified must not be read after this point.
    // A job that gives no result counts as Failed.
    auto committed = co_await rt::spawn_blocking(std::move(commit));
    co_return committed ? *committed : CommitResult::Failed;
}

// Returns a copy so that callers can examine files without holding the updater's lock.
std::optional<StagedUpdate> clone_staged_update(Updater& updater) {
    auto held = updater.lock_state();
    if (held.poisoned())
        return std::nullopt;
    return held->staged;
}

bool staged_installer_present(const std::optional<StagedUpdate>& staged,
                              const std::string& version) {
    if (!staged || staged->version != version)
        return false;
    struct stat st {};
    // lstat looks at the entry itself, so a link is rejected even when it points to a regular
    // file. Any error, such as a missing file, counts as absent.
    return ::lstat(staged->path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

rt::Task<void> handle_update_action(std::shared_ptr<Updater> updater, bool tracking_busy,
                                    bool other_busy, bool only_when_staged) {
    using Kind = UpdateStatus::Kind;
    UpdateStatus status;
    std::optional<std::uint64_t> expiry;
    {
        // Status and expiry are taken under one lock, so they belong together; the block ends the
        // lock before the first co_await.
        auto held = updater->lock_state();
        if (held.poisoned())
            co_return;
        status = held->status;
        if (status.kind == Kind::Available && held->offer)
            expiry = held->offer->manifest.expires_at_ms;
        else if ((status.kind == Kind::Downloaded || status.kind == Kind::Waiting) && held->staged)
            expiry = held->staged->expires_at_ms;
    }
    const bool staged_status = status.kind == Kind::Downloaded || status.kind == Kind::Waiting;
    if (only_when_staged && !staged_status)
        co_return;
    // Comes before the switch, so an expired offer is neither downloaded nor an expired installer
    // confirmed; a new check runs instead. The limit is inclusive: an expiry of 1000 is already
    // past when the clock reads 1000. Without an expiry this step is skipped.
    if (expiry && *expiry <= updater->clock().wall_ms()) {
        auto step = run_check_step(updater, true);
        co_await std::move(step);
        co_return;
    }
    switch (status.kind) {
        // Work is already under way, so a repeated press does nothing.
        case Kind::Checking:
        case Kind::Downloading:
        case Kind::Restarting:
            co_return;
        case Kind::Available: {
            auto download = download_update(updater, true, false);
            co_await std::move(download);
            co_return;
        }
        case Kind::Downloaded:
        case Kind::Waiting: {
            if (tracking_busy || other_busy) {
                // The installer stays staged; a later action arrives here again with Waiting and,
                // once nothing is busy, goes on to the file test below.
                updater->set_status(UpdateStatus::waiting(status.version), true);
                co_return;
            }
            auto staged = clone_staged_update(*updater);
            auto look = [staged = std::move(staged), version = status.version] {
                return staged_installer_present(staged, version);
            };
            // The file may have vanished since it was staged, so it is looked at again. If
            // present, Downloaded is published anew, which also ends a Waiting status; a job
            // without a result is treated like a missing file.
            auto present = co_await rt::spawn_blocking(std::move(look));
            if (present && *present)
                updater->set_status(UpdateStatus::downloaded(status.version), true);
            else
                updater->set_status(UpdateStatus::failed(std::string(kStagedGone)), true);
            co_return;
        }
        case Kind::Idle:
        case Kind::Disabled:
        case Kind::UpToDate:
        case Kind::Failed:
            break;
    }
    // Reached from the four states with nothing in progress or on offer; the user asked, so the
    // check is marked as requested.
    auto step = run_check_step(updater, true);
    co_await std::move(step);
}

}  // namespace updates
