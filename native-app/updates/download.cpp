/*
 * Downloads the offered release into a partial file and turns it into a staged installer.
 * begin_download raises the generation and copies the offer under one lock; download_update tests
 * the signed size and address, then has stream_artifact run as a blocking job. There the Streaming
 * callbacks take the head and the chunks, hashing and counting while they write, and finish proves
 * the result before finalize_staged_update moves it into its own folder. record_staged_update
 * makes it the updater's state, provided the generation is still current. A failure before the
 * move removes the partial file this download created.
 */
#include "native-app/updates/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "native-app/updates/artifact_url.hpp"
#include "native-app/updates/transfer.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/https/client.hpp"
#include "native-core/operations.hpp"

namespace updates {
namespace {

constexpr std::string_view kOutsideLimit =
    "The update artifact size is outside the configured limit.";
constexpr std::string_view kBadUrl = "The signed artifact URL is invalid.";
constexpr std::string_view kDownloadTransportUnavailable = "The updater transport is unavailable.";
constexpr std::string_view kArtifactUnavailable = "The update artifact is unavailable.";
constexpr std::string_view kLengthMismatch =
    "The update artifact length does not match its signed manifest.";
constexpr std::string_view kNotStaged = "The update artifact could not be staged.";
constexpr std::string_view kCanceled = "The update download was canceled.";
constexpr std::string_view kStateUnavailable = "Updater state is unavailable.";
constexpr std::string_view kStalled = "The update download stopped making progress.";
constexpr std::string_view kExceeded = "The update artifact exceeded its signed size.";
constexpr std::string_view kInterrupted = "The update download was interrupted.";
constexpr std::string_view kVerifyFailed =
    "The update artifact failed signed length or digest verification.";
constexpr std::string_view kNotFlushed = "The staged update could not be flushed.";
constexpr std::string_view kDownloadFolderInvalid = "The update staging directory is invalid.";
constexpr std::string_view kNoPrivateFolder =
    "A private directory could not be created for the verified update.";
constexpr std::string_view kDownloadEntryInvalid =
    "The update staging directory contains an invalid entry.";
constexpr std::string_view kAlreadyExists = "A staged update with this identity already exists.";
constexpr std::string_view kNotFinalized = "The verified update could not be finalized.";

base::Status fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// Progress is a 128-bit product: bytes written times 100 cannot overflow.
__extension__ using Wide = unsigned __int128;

// O_DIRECTORY and O_NOFOLLOW make the open fail for a file or for a link as the last path
// component; O_CLOEXEC keeps the descriptor out of programs started later.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory opened without following a link, that is a plain directory.
base::UniqueFd open_plain_directory(int at, const char* name) {
    // The type is tested on the opened descriptor, not on the name, so the answer holds for the
    // very object the caller goes on to use. An invalid descriptor stands for every failure.
    base::UniqueFd fd(::openat(at, name, kDirFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::UniqueFd();
    return fd;
}

// A Content-Length value as a number; nothing when it is not one.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    // Accepts a number that fills the whole text: "100" gives 100, "100x" or an empty value gives
    // nothing, as does one too large for 64 bits.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// What the transfer of one download works on; owned by its blocking job.
struct Streaming {
    std::shared_ptr<Updater> updater;
    // Carries the generation that each chunk is checked against and the release whose length and
    // digest the bytes must match.
    DownloadJob job;
    std::filesystem::path staging;
    std::filesystem::path partial;
    std::string id;
    // Invalid until take_head has created the partial file, and again after finish has closed it.
    base::UniqueFd file;
    base::Sha256 hasher;
    // Counts bytes accepted from the body and, by the test in take_chunk, stays within both the
    // signed length and the configured limit.
    std::uint64_t written = 0;
    std::uint8_t percent = 0;
    std::optional<std::string> failure;  // why the head or a chunk was refused

    // The order keeps refusals cheap: status and length are tested before the disk is touched, so
    // an error reply leaves no folder or file behind. Returning false ends the exchange with
    // failure as the reason.
    bool take_head(const https::ReplyHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(kArtifactUnavailable);
            return false;
        }
        // A missing length is accepted, since take_chunk and finish count the bytes themselves. A
        // stated one must be readable and equal to the signed length; unlike in the feed check, an
        // unreadable value is refused.
        if (const auto declared = head.first("Content-Length")) {
            const auto length = parse_content_length(*declared);
            if (!length || *length != job.release.manifest.artifact_bytes) {
                failure = std::string(kLengthMismatch);
                return false;
            }
        }
        if (auto opened = open_staging_directory(staging); !opened) {
            failure = std::move(opened).error();
            return false;
        }
        auto created = create_partial_artifact(partial);
        if (!created) {
            failure = std::move(created).error();
            return false;
        }
        file = std::move(*created);
        return true;
    }

    bool take_chunk(std::string_view chunk) {
        // Asked for each chunk, so a newer check or download stops this one before more is
        // written, even if the cancellation has not arrived yet.
        if (updater->generation() != job.generation) {
            failure = std::string(kCanceled);
            return false;
        }
        const std::uint64_t length = job.release.manifest.artifact_bytes;
        const std::uint64_t limit = updater->config()->artifact_size_limit;
        // The first comparison below rules out wrap-around, which makes the two additions after it
        // valid. With a signed length of 1000 and 990 written, a chunk of 10 is accepted and one
        // of 11 refused.
        const std::uint64_t n = chunk.size();
        // The chunk that would overrun is refused before a byte of it is kept.
        if (n > UINT64_MAX - written || written + n > length || written + n > limit) {
            failure = std::string(kExceeded);
            return false;
        }
        // Counted and hashed before the write; if the write then fails, the transfer ends and
        // neither value is used again.
        written += n;
        hasher.update(chunk);
        // A true result from write_all means the write failed.
        if (base::write_all(file.get(), chunk)) {
            failure = std::string(kNotStaged);
            return false;
        }
        // Rounds down: 199 of 200 bytes give 99, and 100 appears with the last byte. The result
        // fits eight bits because written is at most length, and length is not zero because
        // download_update refuses an empty artifact.
        const auto now = static_cast<std::uint8_t>(static_cast<Wide>(written) * 100 / length);
        // Publishes when the whole percentage changes, not for each chunk, so a download causes at
        // most 100 progress updates after the 0 that begin_download published.
        if (now != percent) {
            percent = now;
            if (auto published = publish_download_progress(*updater, job.generation,
                                                           job.release.manifest.version, percent);
                !published) {
                failure = std::move(published).error();
                return false;
            }
        }
        return true;
    }

    // The end of the body: proof, sync and the final move.
    base::Result<std::filesystem::path> finish() {
        // A body that ended normally may still be short, so the count is compared first; the
        // digest then covers exactly the bytes handed to write_all.
        if (written != job.release.manifest.artifact_bytes ||
            hasher.finish() != job.release.artifact_sha256)
            return base::fail(std::string(kVerifyFailed));
        // Flushed before the move, so the installer doesn't get its final name while its content
        // is still unwritten. On failure it keeps its partial name and stream_artifact removes it.
        if (::fsync(file.get()) != 0)
            return base::fail(std::string(kNotFlushed));
        file.reset();
        return finalize_staged_update(staging, partial, job, id);
    }
};

// The transfer and everything after the head, on the blocking pool.
base::Result<StagedUpdate> stream_artifact(std::shared_ptr<Updater> updater, DownloadJob job,
                                           https::Cancellation cancel) {
    Streaming s;
    s.staging = updater->data_folder() / kStagingFolderName;
    // Process, time and generation together tell this attempt's partial file and installer folder
    // apart from those of other attempts.
    s.id = stage_id(static_cast<std::uint64_t>(::getpid()), updater->clock().wall_ms(),
                    job.generation);
    s.partial = s.staging / partial_file_name(job.release.manifest.sequence, s.id);
    // Moved after the folder, id and partial name were worked out, since those lines still read
    // the parameters.
    s.updater = std::move(updater);
    s.job = std::move(job);
    const auto& timeouts = s.updater->timeouts();

    https::Request request;
    request.url = request_url(s.job.release.manifest.artifact_url);
    const https::StreamLimits limits{.head = timeouts.artifact_response,
                                     .body = std::chrono::milliseconds{0},
                                     .idle = timeouts.artifact_inactivity};
    // Both callbacks borrow s, which lives on this stack until stream has returned.
    const std::function<bool(const https::ReplyHead&)> read_body =
        [&s](const https::ReplyHead& head) { return s.take_head(head); };
    const https::ChunkSink sink = [&s](std::string_view chunk) { return s.take_chunk(chunk); };
    const https::StreamedExchange exchange =
        s.updater->client()->stream(request, read_body, sink, limits, cancel);

    const auto outcome = [&]() -> base::Result<std::filesystem::path> {
        // A failed exchange is handled first, so finish runs just for a body that was read to its
        // end.
        if (exchange.failure)
            return base::fail(std::string(kArtifactUnavailable));
        switch (exchange.body_end) {
            case https::StreamEnd::Complete:
                return s.finish();
            case https::StreamEnd::NotRead:
            case https::StreamEnd::Stopped:
                return base::fail(s.failure.value_or(std::string(kInterrupted)));
            case https::StreamEnd::Canceled:
                return base::fail(std::string(kCanceled));
            case https::StreamEnd::Stalled:
            case https::StreamEnd::BodyTimedOut:
                return base::fail(std::string(kStalled));
            case https::StreamEnd::ReadFailed:
                break;
        }
        return base::fail(std::string(kInterrupted));
    }();
    // The second half of the test matters after finish, which closes the file before the move: a
    // failed move would otherwise leave the partial file. If the head was refused and no file was
    // opened, an entry already at that path is not ours and stays.
    if (!outcome) {
        // The partial file exists once the head was taken.
        if (s.file.valid() || exchange.body_end != https::StreamEnd::NotRead) {
            s.file.reset();
            (void)remove_partial_artifact(s.partial);
        }
        return base::fail(outcome.error());
    }
    return make_staged_update(s.job, *outcome);
}

}  // namespace

// Decides and starts under one lock, so two callers can't both take the offer from the same state.
// Nothing is returned when the download may not start, and the state is then unchanged.
std::optional<DownloadJob> begin_download(Updater& updater, bool user_requested,
                                          bool require_offer) {
    auto held = updater.lock_state();
    if (held.poisoned())
        return std::nullopt;
    // Never refuses even a user's request; Automatic needs no request; Manual and AskFirst start
    // when the user asked.
    if (held->policy == UpdatePolicy::Never ||
        (held->policy != UpdatePolicy::Automatic && !user_requested))
        return std::nullopt;
    // An offer is needed in any case; require_offer also demands that the status still shows it as
    // Available.
    if ((require_offer && held->status.kind != UpdateStatus::Kind::Available) || !held->offer)
        return std::nullopt;
    // Raising the generation makes earlier checks and downloads stale. The offer is copied, so the
    // job stays whole if the state later receives another one.
    DownloadJob job{updater.raise_generation(held), *held->offer};
    updater.store_and_publish(held, UpdateStatus::downloading(job.release.manifest.version, 0),
                              false);
    return job;
}

base::Status publish_download_progress(Updater& updater, std::uint64_t generation,
                                       const std::string& version, std::uint8_t percent) {
    // An outdated generation stores nothing. Both failures reach take_chunk as a sentence and stop
    // the transfer.
    switch (updater.set_status_for_generation(generation,
                                              UpdateStatus::downloading(version, percent), false)) {
        case GenerationStore::LockUnavailable:
            return fail(kStateUnavailable);
        case GenerationStore::Superseded:
            return fail(kCanceled);
        case GenerationStore::Stored:
            break;
    }
    return base::ok();
}

tl::expected<base::UniqueFd, std::string> create_partial_artifact(
    const std::filesystem::path& partial_path) {
    // O_EXCL makes creation fail if the name exists, even as a link, so bytes can't land in a file
    // made by someone else. Mode 0600 limits it to the owner.
    base::UniqueFd fd(::open(partial_path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             0600));
    if (!fd.valid())
        return tl::unexpected(std::string(kNotStaged));
    return fd;
}

// Succeeds when the file is gone in the end: a missing entry is no error, whether noticed by lstat
// or by unlink.
std::error_code remove_partial_artifact(const std::filesystem::path& partial_path) {
    struct stat st {};
    if (::lstat(partial_path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code{}
                               : std::error_code(errno, std::generic_category());
    // A folder, link or other special entry under this name is reported and left in place.
    if (!S_ISREG(st.st_mode))
        return std::make_error_code(std::errc::invalid_argument);
    if (::unlink(partial_path.c_str()) != 0 && errno != ENOENT)
        return {errno, std::generic_category()};
    return {};
}

base::Result<std::filesystem::path> finalize_staged_update(
    const std::filesystem::path& staging_folder, const std::filesystem::path& partial_path,
    const DownloadJob& job, std::string_view id) {
    // Both folders stay open until the move is done, so neither can be
    // swapped for a link meanwhile.
    const base::UniqueFd staging = open_plain_directory(AT_FDCWD, staging_folder.c_str());
    if (!staging.valid())
        return base::fail(std::string(kDownloadFolderInvalid));
    const std::string folder_name = installer_folder_name(job.release.manifest.sequence, id);
    // Fails if the name is already taken, so from here on the folder is one this call created, and
    // the error paths below may remove it again.
    if (::mkdirat(staging.get(), folder_name.c_str(), 0700) != 0)
        return base::fail(std::string(kNoPrivateFolder));
    // The path is for the caller and the cleanup; the look and the move below go through the open
    // descriptors instead.
    const std::filesystem::path installer =
        staging_folder / folder_name / std::string(kInstallerFileName);
    const base::UniqueFd folder = open_plain_directory(staging.get(), folder_name.c_str());
    if (!folder.valid()) {
        (void)remove_empty_installer_folder(installer);
        return base::fail(std::string(kDownloadEntryInvalid));
    }
    const std::string file_name(kInstallerFileName);
    struct stat st {};
    // Success of the call means the name is taken, and without following links a dangling one
    // counts too.
    if (::fstatat(folder.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)remove_empty_installer_folder(installer);
        return base::fail(std::string(kAlreadyExists));
    }
    // Never replaces: something that appeared since the look above stays.
    const std::string partial_name = partial_path.filename().string();
    // Just the last component of partial_path is used, so the partial file must lie directly in
    // the staging folder. The rename moves the entry without copying, so the installer appears
    // under its final name complete or not at all.
    if (::renameat2(staging.get(), partial_name.c_str(), folder.get(), file_name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        (void)remove_empty_installer_folder(installer);
        return base::fail(std::string(kNotFinalized));
    }
    return installer;
}

StagedUpdate make_staged_update(const DownloadJob& job, std::filesystem::path installer_path) {
    return staged_update_for(job.release, std::move(installer_path));
}

// The lock is held to the end, cleanup included, so the generation can't be raised through the
// locked state between the comparison and the publication.
CommitResult record_staged_update(Updater& updater, std::uint64_t generation, StagedUpdate staged) {
    auto held = updater.lock_state();
    if (held.poisoned())
        return CommitResult::Failed;
    // The download finished after something newer began; its installer has no owner any more, so
    // it is removed and the newer state is left as it is.
    if (generation != updater.generation()) {
        (void)remove_staged_entry(staged.path);
        return CommitResult::Superseded;
    }
    // Path and version are copied first because staged is moved into the state next, while the
    // cleanup and the published status still need them.
    const std::filesystem::path keep = staged.path;
    const std::string version = staged.version;
    held->staged = std::move(staged);
    // The offer has been used up; begin_download refuses until a check supplies a new one.
    held->offer.reset();
    held->status = UpdateStatus::downloaded(version);
    // Clears the staging folder with the new installer named as the entry to keep. If that fails,
    // the published status becomes Failed, although the staged record set above remains.
    if (auto cleaned =
            prepare_staging_directory(updater.data_folder(), StagingCleanup::keep_staged(keep));
        !cleaned) {
        updater.store_and_publish(held, UpdateStatus::failed(std::move(cleaned).error()), true);
        return CommitResult::Failed;
    }
    updater.store_and_publish(held, UpdateStatus::downloaded(version), true);
    return CommitResult::Committed;
}

rt::Task<bool> download_update(std::shared_ptr<Updater> updater, bool user_requested,
                               bool require_offer) {
    if (!updater->has_configuration())
        co_return false;
    // A refused start returns true, like other downloads that were not applied; nothing has been
    // published or measured at this point.
    auto begun = begin_download(*updater, user_requested, require_offer);
    if (!begun)
        co_return true;
    auto measurement = operations::begin_operation(operations::Operation::UpdateDownload);
    // Copied out because begun is moved into the job below, while the generation is needed until
    // the end. The manifest reference is likewise read before that move and not after it.
    const std::uint64_t generation = begun->generation;
    const UpdaterConfig& config = *updater->config();
    const Manifest& manifest = begun->release.manifest;

    // Stands as the result if the generation changed before the transfer began or the transfer
    // returned nothing; in the first case fail_for_generation then yields Superseded.
    base::Result<StagedUpdate> staged = base::fail(std::string(kArtifactUnavailable));
    // Tested before any request is made. A size equal to the limit is allowed; zero is refused,
    // which the percentage in take_chunk relies on as its divisor.
    if (manifest.artifact_bytes == 0 || manifest.artifact_bytes > config.artifact_size_limit) {
        staged = base::fail(std::string(kOutsideLimit));
    } else if (!is_allowed_artifact_url(manifest.artifact_url, config.plain_http_allowed)) {
        staged = base::fail(std::string(kBadUrl));
    } else {
        // Subscribing before peek closes the gap between them: a change after the comparison is
        // seen by run_transfer, which holds the subscription.
        auto generations = updater->subscribe_generation();
        if (!updater->client()) {
            staged = base::fail(std::string(kDownloadTransportUnavailable));
        } else if (generations.peek() == generation) {
            https::Cancellation cancel;
            // The job holds its own updater reference and release; the shared cancel lets
            // run_transfer stop the stream from outside.
            auto job = [updater, job = std::move(*begun), cancel] {
                return stream_artifact(updater, job, cancel);
            };
            auto transfer =
                run_transfer(std::move(job), cancel, std::move(generations), generation);
            auto ended = co_await std::move(transfer);
            if (ended)
                staged = std::move(*ended);
        }
    }

    CommitResult outcome = CommitResult::Failed;
    if (staged) {
        // Recording cleans the staging folder while holding the lock, so it runs as a blocking job
        // and not on the coroutine's worker.
        auto record = [updater, generation, staged = std::move(*staged)] {
            return record_staged_update(*updater, generation, staged);
        };
        auto recorded = co_await rt::spawn_blocking(std::move(record));
        outcome = recorded ? *recorded : CommitResult::Failed;
    } else {
        // True means the generation had already moved on, so the end counts as Superseded rather
        // than as a failure of the current download.
        outcome = updater->fail_for_generation(generation, staged.error(), user_requested)
                      ? CommitResult::Superseded
                      : CommitResult::Failed;
    }
    // Every path that began a download ends here, so its measurement is closed whatever the
    // outcome.
    co_return finish_update_operation(std::move(measurement), outcome);
}

}  // namespace updates
