/*
 * Exercises how a verified release is checked against the highest sequence a channel has accepted,
 * and what is stored, published or refused as a result. Each case starts a real updater in a
 * temporary data folder, begins a check to get a generation, then passes that generation and a
 * signed release to accept_trusted_sequence. The outcome is read in three places: the trust file
 * on disk, the publication seen by the receiver, and the offer or staged installer in the locked
 * state. Refusals must leave the trust file as it was.
 */
#include "native-app/updates/trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "native-app/updates/updater_fixture.hpp"

namespace {
namespace trust_test {

namespace fs = std::filesystem;
using update_fixture::good_manifest;
using update_fixture::read_file;
using update_fixture::UpdaterFixture;
using update_fixture::write_file;
using updates::CommitResult;
using updates::UpdateStatus;

// These sentences are compared in full inside UpdateStatus::failed, so any change of wording in
// the updater has to be repeated here.
constexpr std::string_view kOlder =
    "The signed release sequence is older than one already accepted.";
constexpr std::string_view kConflict =
    "The signed release sequence conflicts with one already accepted.";
constexpr std::string_view kInvalid = "The accepted update trust state is invalid.";

// Shows whether a file was replaced: a new file renamed over the old one has another inode number,
// even when the bytes are equal. lstat reports on a link itself and not on its target.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Builds the exact bytes expected on disk, so member order and the absence of spaces matter.
// Sequence 5 gives {"sequence":5,"payloadSha256Base64":"..."} with the digest in base64.
std::string trust_text(std::uint64_t sequence, const base::Sha256Digest& digest) {
    return R"({"sequence":)" + std::to_string(sequence) + R"(,"payloadSha256Base64":")" +
           base::base64_encode(digest) + R"("})";
}

// The settings hold a pointer to the base fixture's clock. As a member of the derived struct, the
// updater pointer is released before that clock and the temporary folder are destroyed.
struct TrustFixture : UpdaterFixture {
    std::shared_ptr<updates::Updater> updater;
    updates::UpdateStatusReceiver receiver;

    explicit TrustFixture(std::string channel = "beta") {
        std::tie(updater, receiver) = start(std::move(channel));
    }

    // Runs one whole check. Beginning a new one each time makes its generation the current one, so
    // a result other than Committed comes from the release, the trust file or the state, not from
    // an earlier check.
    CommitResult accept(const updates::VerifiedRelease& release, bool announce = true,
                        std::optional<updates::StagedUpdate> found = std::nullopt) {
        const auto started = updater->begin_check(true);
        EXPECT_TRUE(started.started);
        return updates::accept_trusted_sequence(*updater, started.generation, release,
                                                UpdateStatus::available(release.manifest.version),
                                                announce, std::move(found));
    }
    // Holds for the default "beta" channel; other channels keep their trust under another name.
    fs::path trust_file() const { return data() / "update-beta-trust.json"; }
};

TEST(AcceptTrustedSequence, SequencesOnlyMoveForward) {
    TrustFixture f;
    const auto first = f.release(good_manifest(5, "0.2.0"));

    // No trust file: accepted and written.
    ASSERT_EQ(f.accept(first), CommitResult::Committed);
    EXPECT_EQ(read_file(f.trust_file()), trust_text(5, first.payload_sha256));
    // The second member of a publication is the announce flag handed to accept, which is true by
    // default.
    EXPECT_EQ(f.receiver.read(),
              (updates::StatusPublication{UpdateStatus::available("0.2.0"), true}));
    EXPECT_EQ(f.updater->lock_state()->offer->payload_sha256, first.payload_sha256);

    // The same feed again: accepted without writing.
    const auto inode = inode_of(f.trust_file());
    // Sequence 5 with the same payload digest is a repeat, not a conflict, so it commits again.
    // Without this, checking an unchanged feed twice would fail.
    ASSERT_EQ(f.accept(first, false), CommitResult::Committed);
    EXPECT_EQ(inode_of(f.trust_file()), inode);

    // The same sequence with another payload, and a lower one: refused, and
    // the offer and trust file stay.
    for (const auto& [release, sentence] :
         {std::pair{f.release(good_manifest(5, "0.3.0")), kConflict},
          std::pair{f.release(good_manifest(4, "0.1.12")), kOlder}}) {
        // Sequence 5 with version 0.3.0 has a different payload and so a different digest, which
        // is a conflict. Sequence 4 is below 5, which is older whatever its payload.
        ASSERT_EQ(f.accept(release, true), CommitResult::Failed);
        EXPECT_EQ(f.receiver.read(),
                  (updates::StatusPublication{UpdateStatus::failed(std::string(sentence)), true}));
        EXPECT_EQ(read_file(f.trust_file()), trust_text(5, first.payload_sha256));
        // Beginning the check and failing it both keep the earlier offer, so 0.2.0 can still be
        // downloaded after a bad feed.
        EXPECT_EQ(f.updater->lock_state()->offer->manifest.version, "0.2.0");
    }

    // A higher sequence moves the trust state on.
    const auto next = f.release(good_manifest(6, "0.3.0"));
    ASSERT_EQ(f.accept(next), CommitResult::Committed);
    EXPECT_EQ(read_file(f.trust_file()), trust_text(6, next.payload_sha256));
    EXPECT_EQ(f.updater->status(), UpdateStatus::available("0.3.0"));
}

// A trust file that exists but can't be used must fail the check. Treating it like a missing file
// would let anything that damages it reset the accepted sequence.
TEST(AcceptTrustedSequence, AnUnusableTrustFileBlocksTheChannel) {
    // 32 bytes is the length of a SHA-256 digest, so the cases that use it are refused for their
    // one named defect and not for the digest.
    const std::string digest = base::base64_encode(base::Bytes(32, 1));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string_view sentence;
    };
    const auto file = [](std::string content) {
        // The content is captured by copy because the returned function runs after the call to
        // file has ended.
        return [content](const fs::path& path) { write_file(path, content); };
    };
    // This valid document is 83 bytes long. Adding 174 spaces makes 257 and adding 173 makes 256;
    // trailing spaces are legal JSON, so size alone decides between the two.
    const std::string small = R"({"sequence":1,"payloadSha256Base64":")" + digest + R"("})";
    const std::vector<Case> cases = {
        {"257 bytes", file(small + std::string(257 - small.size(), ' ')), kInvalid},
        {"a directory", [](const fs::path& path) { fs::create_directory(path); }, kInvalid},
        {"a symbolic link",
         [small](const fs::path& path) {
             // The link's target holds valid trust text, so the refusal is due to the link and not
             // to what it leads to.
             write_file(path.parent_path() / "elsewhere", small);
             fs::create_symlink(path.parent_path() / "elsewhere", path);
         },
         kInvalid},
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         kInvalid},
        {"sequence 0", file(R"({"sequence":0,"payloadSha256Base64":")" + digest + R"("})"),
         kInvalid},
        {"a short digest", file(R"({"sequence":1,"payloadSha256Base64":"AAAA"})"), kInvalid},
        {"an extra member",
         file(R"({"sequence":1,"payloadSha256Base64":")" + digest + R"(","x":1})"), kInvalid},
        {"not JSON", file("trust"), kInvalid},
    };
    for (const auto& c : cases) {
        TrustFixture f;
        c.prepare(f.trust_file());
        // symlink_status doesn't follow links, so a link counts as a link. Comparing the type
        // afterwards shows that the refused entry wasn't replaced by a regular file.
        const auto before = fs::symlink_status(f.trust_file()).type();
        // Sequence 9 is above the 1 used in the nearly valid files, so the order of sequences
        // can't be what refuses the release.
        ASSERT_EQ(f.accept(f.release(good_manifest(9))), CommitResult::Failed) << c.name;
        EXPECT_EQ(f.updater->status(), UpdateStatus::failed(std::string(c.sentence))) << c.name;
        EXPECT_EQ(fs::symlink_status(f.trust_file()).type(), before) << c.name;
        EXPECT_FALSE(f.updater->lock_state()->offer) << c.name;
    }

    // 256 bytes is still read.
    TrustFixture f;
    write_file(f.trust_file(), small + std::string(256 - small.size(), ' '));
    EXPECT_EQ(f.accept(f.release(good_manifest(9))), CommitResult::Committed);
}

// The match on "beta" is exact: "Beta" shares update-trust.json with "nightly".
TEST(AcceptTrustedSequence, TrustFileIsChosenByChannel) {
    for (const std::string channel : {"beta", "Beta", "nightly"}) {
        TrustFixture f(channel);
        auto manifest = good_manifest();
        // The manifest and the verifying configuration are given the same channel, so the release
        // is verified for the channel under test.
        manifest["channel"] = channel;
        ASSERT_EQ(f.accept(f.release(manifest, channel)), CommitResult::Committed) << channel;
        const std::string expected =
            channel == "beta" ? "update-beta-trust.json" : "update-trust.json";
        EXPECT_TRUE(fs::exists(f.data() / expected)) << channel;
        EXPECT_EQ(fs::exists(f.data() / "update-beta-trust.json"), channel == "beta") << channel;
    }
}

TEST(AcceptTrustedSequence, StagedInstallerAndSupersededChecks) {
    TrustFixture f;
    const auto release = f.release(good_manifest(5, "0.2.0"));
    const auto found_path = f.data() / "updates" / "installer-5-1-2-3" / "Walkora Update.exe";

    // A newer release already on disk skips Available.
    updates::StagedUpdate found;
    // Only the path is filled in. The recorded installer must equal staged_update_for(release,
    // path), so its other fields have to agree with the release.
    found.path = found_path;
    ASSERT_EQ(f.accept(release, true, found), CommitResult::Committed);
    {
        // The block ends the hold on the state before the next check begins and needs it.
        auto held = f.updater->lock_state();
        EXPECT_EQ(held->status, UpdateStatus::downloaded("0.2.0"));
        EXPECT_FALSE(held->offer);
        ASSERT_TRUE(held->staged);
        EXPECT_EQ(*held->staged, updates::staged_update_for(release, found_path));
    }

    // A release that is not newer clears the recorded installer.
    const auto started = f.updater->begin_check(true);
    ASSERT_EQ(updates::accept_trusted_sequence(*f.updater, started.generation,
                                               f.release(good_manifest(6, "0.1.11")),
                                               UpdateStatus::up_to_date(), false, std::nullopt),
              CommitResult::Committed);
    EXPECT_FALSE(f.updater->lock_state()->staged);
    EXPECT_EQ(f.receiver.read(), (updates::StatusPublication{UpdateStatus::up_to_date(), false}));

    // A check superseded by a newer one commits nothing, not even trust.
    const auto old_check = f.updater->begin_check(true);
    const auto new_check = f.updater->begin_check(true);
    const std::string trust_before = read_file(f.trust_file());
    EXPECT_EQ(updates::accept_trusted_sequence(*f.updater, old_check.generation,
                                               f.release(good_manifest(7)),
                                               UpdateStatus::available("0.2.0"), true, {}),
              CommitResult::Superseded);
    EXPECT_EQ(read_file(f.trust_file()), trust_before);
    EXPECT_EQ(f.updater->status(), UpdateStatus::checking());
    EXPECT_EQ(new_check.generation, old_check.generation + 1);

    // new_check is still the current generation and sequence 8 is higher than 6, which leaves the
    // poisoned state as the reason for Failed.
    f.updater->poison_for_test();
    EXPECT_EQ(updates::accept_trusted_sequence(*f.updater, new_check.generation,
                                               f.release(good_manifest(8)),
                                               UpdateStatus::available("0.2.0"), true, {}),
              CommitResult::Failed);
}

TEST(AcceptTrustedSequence, TrustThatCannotBeSaved) {
    TrustFixture f;
    // Something that is not a file holds the writer's temporary name.
    fs::create_directory(f.data() /
                         (".update-beta-trust.json." + std::to_string(::getpid()) + ".tmp"));
    // The directory blocks the temporary file, so the save fails and the release isn't accepted.
    // Accepting it anyway would let a later, lower sequence pass.
    ASSERT_EQ(f.accept(f.release(good_manifest())), CommitResult::Failed);
    EXPECT_EQ(f.updater->status(),
              UpdateStatus::failed("The accepted update trust state could not be saved."));
    EXPECT_FALSE(fs::exists(f.trust_file()));
}

}  // namespace trust_test
}  // namespace
