/*
 * Guards the order of signed releases and commits a finished check to the updater. The commit
 * takes the state lock, confirms that its generation is still current, then runs the trust step,
 * which compares the release with the stored sequence and digest and writes the new pair when it
 * moves forward. Only after that succeeds are the staged slot, the offer and the status replaced,
 * all under the same lock. The small-file writer also serves the policy file.
 */
#include "native-app/updates/trust.hpp"

#include "native-core/base/bytes.hpp"
#include "native-core/base/files/state_file.hpp"

namespace updates {
namespace {

constexpr std::string_view kTrustUnreadable = "The accepted update trust state could not be read.";
constexpr std::string_view kTrustInvalid = "The accepted update trust state is invalid.";
constexpr std::string_view kTrustNotSaved = "The accepted update trust state could not be saved.";
constexpr std::string_view kSequenceOlder =
    "The signed release sequence is older than one already accepted.";
constexpr std::string_view kSequenceConflict =
    "The signed release sequence conflicts with one already accepted.";

// Compares the release with the channel's stored trust and stores the new
// state when it moves forward.
base::Status trust_step(const std::filesystem::path& data_folder, const VerifiedRelease& release) {
    const auto fail = [](std::string_view sentence) { return base::fail(std::string(sentence)); };
    const std::string_view file_name = trust_file_name(release.manifest.channel);
    const std::string digest_text = base::base64_encode(release.payload_sha256);

    // With sequence 7 stored, release 6 is refused as older, 7 passes only with the same digest,
    // and 8 goes on to the write. A missing file sets no lower bound, so the first release is
    // taken at whatever sequence it has. A file that exists but cannot be read or parsed refuses
    // the release, since treating it as missing would drop that bound.
    const auto read = base::read_state_file(data_folder / file_name, kMaxTrustBytes);
    using Outcome = base::StateFileRead::Outcome;
    switch (read.outcome) {
        case Outcome::missing:
            break;
        case Outcome::io_error:
            return fail(kTrustUnreadable);
        case Outcome::refused:
        case Outcome::too_large:
            return fail(kTrustInvalid);
        case Outcome::bytes: {
            const auto stored = parse_accepted_trust(read.bytes);
            if (!stored)
                return fail(kTrustInvalid);
            if (release.manifest.sequence < stored->sequence)
                return fail(kSequenceOlder);
            if (release.manifest.sequence == stored->sequence) {
                if (stored->payload_sha256_base64 != digest_text)
                    return fail(kSequenceConflict);
                return base::ok();  // the same feed again: nothing to write
            }
            break;
        }
    }

    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    if (!error) {
        const std::string bytes =
            write_accepted_trust({release.manifest.sequence, std::move(digest_text)});
        error = save_trust_or_policy_file(data_folder, file_name, bytes);
    }
    if (error)
        return fail(kTrustNotSaved);
    return base::ok();
}

}  // namespace

std::error_code save_trust_or_policy_file(const std::filesystem::path& folder,
                                          std::string_view name, std::string_view bytes) {
    // Replaced is saved: a folder flush that failed afterwards changes
    // nothing a reader sees.
    return base::write_state_file(folder / name, bytes, base::TempName::process).error;
}

CommitResult accept_trusted_sequence(Updater& updater, std::uint64_t generation,
                                     const VerifiedRelease& release, UpdateStatus status,
                                     bool announce, std::optional<StagedUpdate> found) {
    auto held = updater.lock_state();
    if (held.poisoned())
        return CommitResult::Failed;
    if (generation != updater.generation())
        return CommitResult::Superseded;

    // The trust is on disk before the offer changes. If the program stops between the two, the
    // next check of the same feed meets an equal sequence and digest and passes.
    if (auto trusted = trust_step(updater.data_folder(), release); !trusted) {
        // Offer and staged slot stay as they were.
        updater.store_and_publish(held, UpdateStatus::failed(std::move(trusted).error()), announce);
        return CommitResult::Failed;
    }

    if (found) {
        held->staged = staged_update_for(release, std::move(found->path));
        status = UpdateStatus::downloaded(release.manifest.version);
    } else {
        held->staged.reset();
    }
    // An offer is kept only with Available. When an installer was found, the status became
    // Downloaded above, so the offer is cleared and the staged slot alone describes the release.
    if (status.kind == UpdateStatus::Kind::Available)
        held->offer = release;
    else
        held->offer.reset();
    updater.store_and_publish(held, std::move(status), announce);
    return CommitResult::Committed;
}

}  // namespace updates
